list(APPEND TALIQ_ORGANIZATION_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/code_page_936.cpp
    ${CMAKE_CURRENT_LIST_DIR}/organization_uploader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/organization_files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/organization_manager.cpp)
