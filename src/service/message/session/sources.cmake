# The KELTO message session: events from KELTO to the listeners, deliveries into
# KELTO, restarts and the watchdog. Implements the service core's interface.
list(APPEND TALIQ_MESSAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelto_message_session.cpp)
list(APPEND TALIQ_MESSAGE_DEPS taliq_service_core)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS Boost::system)
