list(APPEND TALIQ_BASE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_manager_impl.cpp)
list(APPEND TALIQ_BASE_PRIVATE_DEPS Boost::log Boost::log_setup Boost::filesystem)
