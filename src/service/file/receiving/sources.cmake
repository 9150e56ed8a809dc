list(APPEND TALIQ_FILE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download_target.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_receiving_manager.cpp)
