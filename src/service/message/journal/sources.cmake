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
# Generated code is the compiler's, not ours to keep warning-free.
set_source_files_properties(${_journal_pb_dir}/journal_payload.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/journal_codec.cpp PROPERTIES
    INCLUDE_DIRECTORIES ${_journal_pb_dir}
    OBJECT_DEPENDS ${_journal_pb_dir}/journal_payload.pb.h)
list(APPEND TALIQ_MESSAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/message_journal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/journal_vfs.cpp
    ${_journal_pb_dir}/journal_payload.pb.cc)
list(APPEND TALIQ_MESSAGE_PRIVATE_DEPS SQLite::SQLite3)
