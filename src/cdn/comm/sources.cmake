# Logger, assertion reporter, byte buffer, concurrency kit, clock and AES.
list(APPEND TALIQ_CDN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/aes_crypt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/autobuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kyt_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/singleton.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_select.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tickcount.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xlogger.cpp)
list(APPEND TALIQ_CDN_PRIVATE_DEPS OpenSSL::Crypto)
