# The message journal: the messages in flight kept in a SQLite file of the
# service's own, and the codec of its items (a proto2 schema compiled here).
set(_journal_pb_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/journal)
add_custom_command(
    OUTPUT ${_journal_pb_dir}/journal_payload.pb.cc ${_journal_pb_dir}/journal_payload.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_journal_pb_dir}
    COMMAND $<TARGET_FILE:protobuf::protoc> --cpp_out=${_journal_pb_dir}
            -I ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/journal_payload.proto
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/journal_payload.proto protobuf::protoc
    COMMENT "protoc journal_payload.proto"
    VERBATIM)
# The generated source compiles without warnings, so it joins the library's unit.
# journal_codec.cpp includes the generated header from this folder, which the
# library adds to its include path (the source stays in the library's unit).
set(TALIQ_MESSAGE_JOURNAL_PB_DIR ${_journal_pb_dir})
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_journal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_open.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_reserve.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_room.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_mark.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_vfs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/held_items.cpp
    ${_journal_pb_dir}/journal_payload.pb.cc)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS SQLite::SQLite3)
