# Retrying hand-overs: the wait while the other side is unreachable, and which
# failures of a delivery into KELTO are an outage rather than a refusal.
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kelto_failure.cpp)
