list(APPEND TALIQ_BASE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_storage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/static_config.cpp)
