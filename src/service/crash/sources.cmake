list(APPEND TALIQ_SERVICE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crash_report_manager.cpp)
