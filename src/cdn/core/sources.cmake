# Boundary records, the completion interface, the library-wide state and the entry functions.
list(APPEND TALIQ_CDN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cdn_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cdn_state.cpp)
