list(APPEND TALIQ_PLUGIN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/network_monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sync_progress_monitor.cpp)
list(APPEND TALIQ_PLUGIN_DEPS PkgConfig::GIO)
