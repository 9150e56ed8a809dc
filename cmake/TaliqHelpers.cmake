# taliq_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem; headers are included as "common/base/...".
function(taliq_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    # All its sources compiled as one: the headers they share are parsed, and the
    # inline code they expand to optimised, once per library.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# taliq_install_program(<target> <install(TARGETS) arguments>)
# Installs a program or module of the product and adds it to bridge_programs,
# the target the demo builds: what is installed is always built first.
function(taliq_install_program target)
    install(TARGETS ${target} ${ARGN})
    set_property(GLOBAL APPEND PROPERTY TALIQ_INSTALLED_PROGRAMS ${target})
endfunction()

# taliq_add_test(<name> LABEL <label> SOURCES ... [LIBS ...] [TIMEOUT <seconds>] [COST <cost>])
# Test sources whose GoogleTest cases ctest runs one by one, each with the label.
# <name> is an object library: definitions, include folders and dependencies are
# set on it as on any target. Its objects go into the one test program of the
# label, <label>_tests (made by taliq_add_test_programs), so a label links once.
# Sources with a TIMEOUT of their own get a program of their own, <name>_program,
# and may have a COST of their own (taliq_test_schedule); without one they
# start before the label programs' short cases.
# SOURCES may be left out: sub-folders then add theirs with target_sources, so
# the small tests of several folders share one library and are one unit.
# The shared test main gives every test process its own machine root, so the
# cases can run in parallel.
function(taliq_add_test name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_LABEL)
        message(FATAL_ERROR "taliq_add_test(${name}) needs a LABEL")
    endif()
    add_library(${name} OBJECT ${ARG_SOURCES})
    # What the objects need is linked into the program that takes them.
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} taliq_test_support GTest::gtest GTest::gmock)
    taliq_test_code(${name})
    if(ARG_TIMEOUT)
        add_executable(${name}_program)
        target_link_libraries(${name}_program PRIVATE ${name} taliq_test_main)
        # A time-out of its own marks a long run: left at the label's cost it
        # would start after the short cases and run on alone once they ended.
        # (The end-to-end tests all start first: taliq_test_schedule.)
        if(NOT ARG_COST AND NOT ARG_LABEL STREQUAL "e2e")
            set(ARG_COST 100)
        elseif(NOT ARG_COST)
            set(ARG_COST 0)
        endif()
        _taliq_discover_tests(${name}_program ${ARG_LABEL} ${ARG_TIMEOUT} ${ARG_COST})
    else()
        set_property(GLOBAL APPEND PROPERTY TALIQ_TEST_LABELS ${ARG_LABEL})
        set_property(GLOBAL APPEND PROPERTY TALIQ_TESTS_${ARG_LABEL} ${name})
    endif()
endfunction()

# Makes the test program of each label from the object libraries that
# taliq_add_test collected; called once, after every test folder was added.
function(taliq_add_test_programs)
    get_property(labels GLOBAL PROPERTY TALIQ_TEST_LABELS)
    list(REMOVE_DUPLICATES labels)
    foreach(label ${labels})
        get_property(parts GLOBAL PROPERTY TALIQ_TESTS_${label})
        add_executable(${label}_tests)
        target_link_libraries(${label}_tests PRIVATE ${parts} taliq_test_main)
        _taliq_discover_tests(${label}_tests ${label} 300 0)
    endforeach()
endfunction()

# taliq_test_code(<target>): compiles a target's own sources as test code.
# Most of a test's compile time is optimising the test bodies the GoogleTest
# macros expand to; the tests run as well unoptimised (the Debug builds run them
# so), and the libraries under test keep their level. GoogleTest and the
# standard headers every test includes are parsed once, into the precompiled
# header of the test support library (GCC only: clang refuses a precompiled
# header built with other definitions). Every test source is compiled with
# -pthread, which the GTK and libvips flags bring to some of them: GCC sets the
# precompiled header aside when _REENTRANT differs from where it was made.
function(taliq_test_code target)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0> -pthread)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT target STREQUAL "taliq_test_support")
        target_precompile_headers(${target} REUSE_FROM taliq_test_support)
    endif()
endfunction()

# Waits are bounded for a starved machine (tests/support/wait.h); the timeout
# leaves room for a failing wait to say what it waited for.
function(_taliq_discover_tests program label timeout cost)
    taliq_test_schedule(${label} ${cost} schedule)
    gtest_discover_tests(${program}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${schedule})
endfunction()

# taliq_test_schedule(<label> <cost> <out>): the test properties that place a
# test of the label among the others when scripts/test runs them with its
# resource spec (other runs ignore the resource groups).
# The end-to-end tests run for tens of seconds, mostly waiting on the programs
# they drive: they take a slot of their own kind, of which there are twice as
# many as of the slots for the CPU-bound tests, so the cores stay busy with
# the short tests beside them. A fresh build folder has no timings yet, so
# their cost puts them first, the longest (the highest cost) before the rest.
# <cost> 0: the label's own.
function(taliq_test_schedule label cost out)
    if(label STREQUAL "e2e")
        if(cost EQUAL 0)
            set(cost 1000)
        endif()
        set(${out} RESOURCE_GROUPS waits:1 COST ${cost} PARENT_SCOPE)
    else()
        set(${out} RESOURCE_GROUPS cpu:1 COST ${cost} PARENT_SCOPE)
    endif()
endfunction()

# taliq_test_properties(<test> LABEL <label> TIMEOUT <seconds> [COST <cost>]
#                       [PROPERTIES ...]): a test added by add_test, with its
# label, time-out and place (taliq_test_schedule), and any other properties.
function(taliq_test_properties test)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;COST" "PROPERTIES" ${ARGN})
    if(NOT ARG_LABEL OR NOT ARG_TIMEOUT)
        message(FATAL_ERROR "taliq_test_properties(${test}) needs a LABEL and a TIMEOUT")
    endif()
    if(NOT ARG_COST)
        set(ARG_COST 0)
    endif()
    taliq_test_schedule(${ARG_LABEL} ${ARG_COST} schedule)
    set_tests_properties(${test} PROPERTIES
        LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${schedule} ${ARG_PROPERTIES})
endfunction()

# Adds every immediate sub-folder that has a CMakeLists.txt, in name order, so a
# new area of code or tests needs no edit of its parent's list.
# Folders already added by name are skipped.
function(taliq_add_subdirectories)
    get_property(added DIRECTORY PROPERTY SUBDIRECTORIES)
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS
        RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
           AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
           AND NOT ${CMAKE_CURRENT_SOURCE_DIR}/${child} IN_LIST added)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# Collects the `sources.cmake` of every sub-folder of the current folder. Each
# appends its files to <prefix>_SOURCES and the libraries it needs to
# <prefix>_DEPS (public) or <prefix>_PRIVATE_DEPS.
macro(taliq_collect_area_sources prefix)
    set(${prefix}_SOURCES "")
    set(${prefix}_DEPS "")
    set(${prefix}_PRIVATE_DEPS "")
    file(GLOB _area_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/sources.cmake)
    list(SORT _area_lists)
    foreach(_area_list ${_area_lists})
        include(${_area_list})
    endforeach()
endmacro()
