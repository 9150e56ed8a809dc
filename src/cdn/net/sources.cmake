# Sockets, the timer thread, host selection, pack transport and net handlers.
list(APPEND TALIQ_CDN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/host_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_socket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pack_context.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pack_service.cpp)
