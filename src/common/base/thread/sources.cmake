list(APPEND TALIQ_BASE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asio_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/task_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timed_mutex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_end.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_manager.cpp)
list(APPEND TALIQ_BASE_PRIVATE_DEPS Boost::thread Boost::system)
