# The Taliq listener: owns the push client, binds its token, hands on pushes.
list(APPEND TALIQ_MESSAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/taliq_listener.cpp)
# The bridge managers' interfaces, the login session and the configuration folder.
list(APPEND TALIQ_MESSAGE_DEPS taliq_service_core)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS Boost::system)
