list(APPEND TALIQ_PLUGIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/wizard_lookups.cpp)
list(APPEND TALIQ_PLUGIN_DEPS taliq_organization)
