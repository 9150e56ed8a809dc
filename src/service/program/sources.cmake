list(APPEND TALIQ_SERVICE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_module.cpp)
list(APPEND TALIQ_SERVICE_PRIVATE_DEPS Boost::filesystem)
