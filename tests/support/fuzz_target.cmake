# taliq_add_fuzz_target(<name> LABEL <label> ENTRY <function> SOURCES ... LIBS ...)
#
# One fuzz target: ENTRY names a function `int taliq::fuzz::<function>(const
# uint8_t*, size_t)` defined in SOURCES, and its seeds sit in
# corpus/<name> beside the calling CMakeLists.txt. The test builds replay the
# seeds through a normal test (<name>_corpus_tests); the fuzz build makes the
# libFuzzer program fuzz_<name> instead.
function(taliq_add_fuzz_target name)
    cmake_parse_arguments(ARG "" "LABEL;ENTRY" "SOURCES;LIBS" ${ARGN})
    string(MAKE_C_IDENTIFIER "${name}" suite)
    if(NOT TALIQ_FUZZ)
        taliq_add_test(${name}_corpus_tests LABEL ${ARG_LABEL}
            SOURCES ${PROJECT_SOURCE_DIR}/tests/support/corpus_replay_test.cpp ${ARG_SOURCES}
            LIBS ${ARG_LIBS})
        target_compile_definitions(${name}_corpus_tests PRIVATE
            FUZZ_ENTRY=${ARG_ENTRY} FUZZ_SUITE=${suite}_corpus
            FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
    else()
        add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/tests/support/libfuzzer_main.cpp
            ${ARG_SOURCES})
        target_compile_definitions(fuzz_${name} PRIVATE FUZZ_ENTRY=${ARG_ENTRY})
        target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests
            ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    endif()
endfunction()
