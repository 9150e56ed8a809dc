# Boundary records, the completion interface and the library-wide state.
list(APPEND TALIQ_CDN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdn_state.cpp)
