list(APPEND TALIQ_SERVICE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_upload_form.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_uploader.cpp)
