# Sending KELTO messages to Taliq: one attempt (the sender) and the queues per
# conversation with their retries (the manager).
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_sender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_sending_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/message_sending_manager_journal.cpp)
list(APPEND TALIQ_MESSAGE_DEPS taliq_service_core taliq_file)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS Boost::system)
