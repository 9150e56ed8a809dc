list(APPEND TALIQ_PLUGIN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/timer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_open.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headless_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gtk_backend.cpp)
list(APPEND TALIQ_PLUGIN_DEPS PkgConfig::GIO PkgConfig::GTK3 PkgConfig::PUGIXML)
