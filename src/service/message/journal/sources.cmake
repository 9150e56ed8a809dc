# The message journal: the messages in flight kept in a SQLite file of the
# service's own.
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_journal.cpp)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS SQLite::SQLite3)
