# Wire format (key-length-value fields, requests, responses, RSA) and HTTP framing.
list(APPEND TALIQ_CDN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdn_field.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdn_request.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdn_response.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_buffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rsa_crypt.cpp)
