# Task statistics keys.
list(APPEND TALIQ_CDN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_builder.cpp)
