list(APPEND TALIQ_PLUGIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/invite_to_taliq_window.cpp)
