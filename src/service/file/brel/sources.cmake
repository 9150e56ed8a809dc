list(APPEND TALIQ_FILE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/brel_downloader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/brel_packet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/brel_uploader.cpp)
