list(APPEND TALIQ_FILE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdn_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdn_transfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_library.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thumbnail.cpp)
list(APPEND TALIQ_FILE_DEPS taliq_cdn taliq_service_core)
list(APPEND TALIQ_FILE_PRIVATE_DEPS taliq_vips_declarations)
