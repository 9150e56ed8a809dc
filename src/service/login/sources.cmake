list(APPEND TALIQ_SERVICE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/taliq_login_session.cpp)
