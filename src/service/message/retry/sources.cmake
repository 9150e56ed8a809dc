# Why an attempt to hand a message on failed: the classification of each
# side's failures into the kinds retry_backoff.h names, and the wait of a side
# out of reach.
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/taliq_failure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kelto_failure.cpp
    ${CMAKE_CURRENT_LIST_DIR}/outage.cpp)
list(APPEND TALIQ_MESSAGE_DEPS taliq_cdn)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS CURL::libcurl)
