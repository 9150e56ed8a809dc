list(APPEND TALIQ_PLUGIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp ${CMAKE_CURRENT_LIST_DIR}/wizard_startup.cpp)
