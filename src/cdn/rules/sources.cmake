# CDN rules: the rule buffer's schema is compiled by protoc at build time.
# Generated as cdn/rules/cdn_rule.pb.h under the library's generated folder.
file(MAKE_DIRECTORY ${TALIQ_CDN_GENERATED_DIR}/cdn/rules)
protobuf_generate(LANGUAGE cpp
    OUT_VAR _cdn_rule_generated
    PROTOS ${CMAKE_CURRENT_LIST_DIR}/cdn_rule.proto
    IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}
    PROTOC_OUT_DIR ${TALIQ_CDN_GENERATED_DIR}/cdn)
list(APPEND TALIQ_CDN_SOURCES ${_cdn_rule_generated} ${CMAKE_CURRENT_LIST_DIR}/cdn_rules.cpp)
list(APPEND TALIQ_CDN_PRIVATE_DEPS protobuf::libprotobuf-lite)
