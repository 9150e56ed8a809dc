# The message cache: duplicate and echo keys with their prune timer.
list(APPEND TALIQ_MESSAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_cache.cpp)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS Boost::system)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS OpenSSL::Crypto)
