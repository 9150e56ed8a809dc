list(APPEND TALIQ_ORGANIZATION_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/avatar_archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/avatar_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/avatar_upload_times.cpp
    ${CMAKE_CURRENT_LIST_DIR}/default_avatar_replacer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/avatar_uploader.cpp)
list(APPEND TALIQ_ORGANIZATION_PRIVATE_DEPS PkgConfig::MINIZIP)
