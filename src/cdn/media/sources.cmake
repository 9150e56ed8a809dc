# Media contexts: the block bitmap, sub-bytemaps, resume files and the context manager.
list(APPEND TALIQ_CDN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/media_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/storage_io.cpp)
