list(APPEND TALIQ_BASE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/statistic_event.cpp)
