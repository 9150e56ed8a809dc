list(APPEND TALIQ_FILE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/direct_file_fetcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_sending_manager.cpp)
