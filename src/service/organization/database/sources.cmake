# The KELTO server's database: its connection string, a small read-only table
# layer over SQLite, and the organisation reader.
list(APPEND TALIQ_ORGANIZATION_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kelto_server_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rowset.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_reader.cpp)
list(APPEND TALIQ_ORGANIZATION_DEPS SQLite::SQLite3 taliq_message)
