# KELTO message content parsing (pugixml, no DTDs).
list(APPEND TALIQ_MESSAGE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelto_message_parser.cpp)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS PkgConfig::PUGIXML)
