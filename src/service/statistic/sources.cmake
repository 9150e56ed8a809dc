list(APPEND TALIQ_SERVICE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/statistic_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/statistic_saving_manager.cpp)
list(APPEND TALIQ_SERVICE_PRIVATE_DEPS Boost::system)
