list(APPEND TALIQ_FILE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/file_hold.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_transfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/target_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unique_name.cpp)
list(APPEND TALIQ_FILE_DEPS taliq_service_core)
