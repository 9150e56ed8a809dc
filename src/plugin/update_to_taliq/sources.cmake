list(APPEND TALIQ_PLUGIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_to_taliq_window.cpp)
