# GAP push protocol: the growable buffer, frames, packets, the session codec,
# and the client with its connection thread.
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_packet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_session_codec.cpp)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS OpenSSL::Crypto)
