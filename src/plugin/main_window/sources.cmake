list(APPEND TALIQ_PLUGIN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/authorization_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/status_blocks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/login_flow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registration_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_registration_view.cpp)
