# The database monitor: the current organisation, reloaded when the KELTO
# database file is written and on a check timer.
list(APPEND TALIQ_ORGANIZATION_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/database_file_watcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_monitor.cpp)
list(APPEND TALIQ_ORGANIZATION_PRIVATE_DEPS Boost::system)
