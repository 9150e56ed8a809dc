# The KELTO file server's configuration, fixed once at service start.
list(APPEND TALIQ_ORGANIZATION_SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_store_config.cpp)
