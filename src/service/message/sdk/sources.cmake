# The KELTO SDK as the service uses it: root objects, the api set-up, the call
# policy with its failure counters, and the event sinks.
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kelto_sdk_calls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kelto_sdk_objects.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sdk_event_sinks.cpp)
list(APPEND TALIQ_MESSAGE_DEPS taliq_kelto_sdk)
