# Retrying hand-overs: the wait while the other side is unreachable, and the
# classification of each side's failures into the kinds retry_backoff.h names
# (an outage rather than a refusal).
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/taliq_failure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kelto_failure.cpp)
list(APPEND TALIQ_MESSAGE_DEPS taliq_cdn)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS CURL::libcurl)
