# Stream task manager: keeps the CDN rules per network on its own queue thread.
list(APPEND TALIQ_CDN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_manager.cpp)
