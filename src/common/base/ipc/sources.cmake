list(APPEND TALIQ_BASE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/global_event.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interprocess_message_sender.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interprocess_message_receiver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interprocess_message_source.cpp)
