# taliq_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem; headers are included as "common/base/...".
function(taliq_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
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

# taliq_add_test(<name> LABEL <label> SOURCES ... [LIBS ...])
# A GoogleTest program whose cases ctest runs one by one. The shared test main gives
# every test process its own machine root, so the cases can run in parallel.
function(taliq_add_test name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_LABEL)
        message(FATAL_ERROR "taliq_add_test(${name}) needs a LABEL")
    endif()
    # Waits are bounded for a starved machine (tests/support/wait.h); the
    # timeout leaves room for a failing wait to say what it waited for.
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} taliq_test_support GTest::gtest GTest::gmock)
    # Most of a test program's compile time is optimising the test bodies the
    # GoogleTest macros expand to; the libraries under test keep their level.
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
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
