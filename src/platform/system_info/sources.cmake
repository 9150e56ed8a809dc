list(APPEND TALIQ_PLATFORM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/system_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version_record.cpp)
