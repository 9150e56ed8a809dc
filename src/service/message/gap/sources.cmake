# GAP push protocol: the growable buffer, frames, packets and the session codec.
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buffer_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_packet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gap_session_codec.cpp)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS OpenSSL::Crypto)
