# Received Taliq messages into KELTO: one delivery attempt, and the manager
# that fetches, sorts, queues and retries them.
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_receiver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_receiving_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_receiving_manager_journal.cpp)
list(APPEND TALIQ_MESSAGE_DEPS taliq_service_core)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS Boost::system Boost::filesystem)
