list(APPEND TALIQ_PLATFORM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/control_signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_control.cpp)
list(APPEND TALIQ_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_manager.cpp)
