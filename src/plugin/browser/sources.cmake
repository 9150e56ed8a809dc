list(APPEND TALIQ_PLUGIN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/author_browser_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/browser_setup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fake_engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webkit_engine.cpp)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
list(APPEND TALIQ_PLUGIN_DEPS PkgConfig::WEBKIT taliq_bridge taliq_organization)
