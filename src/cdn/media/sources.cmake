# Media contexts: the block bitmap, sub-bytemaps, resume files (and the start's
# sweep of those left behind), the context manager, the upload context with its
# scenes and service, and the download context with its scene and service.
list(APPEND TALIQ_CDN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pack_ahead.cpp
    ${CMAKE_CURRENT_LIST_DIR}/storage_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/task_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upload_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upload_scenes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upload_service.cpp)
