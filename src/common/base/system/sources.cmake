list(APPEND TALIQ_BASE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crash_dumper.cpp
    ${CMAKE_CURRENT_LIST_DIR}/folders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/memory_trimmer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_info.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version.cpp)

# The program version a.b.c.d is the project version, built into every program
# as a version record that GetModuleVersion reads back from the executable.
# A program (a test helper) with the property TALIQ_NO_VERSION_RECORD gets none.
foreach(_part MAJOR MINOR PATCH TWEAK)
    set(TALIQ_VERSION_${_part} "${CMAKE_PROJECT_VERSION_${_part}}")
    if(TALIQ_VERSION_${_part} STREQUAL "")
        set(TALIQ_VERSION_${_part} 0)
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_record.cpp.in
    ${CMAKE_CURRENT_BINARY_DIR}/generated/taliq_version_record.cpp @ONLY)
set(TALIQ_VERSION_RECORD_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/taliq_version_record.cpp
    CACHE INTERNAL "The version record source, for modules that carry one")
# Compiled once; every program links the same object.
add_library(taliq_version_record_object OBJECT ${TALIQ_VERSION_RECORD_SOURCE})
target_include_directories(taliq_version_record_object PRIVATE ${PROJECT_SOURCE_DIR}/src)
add_library(taliq_version_record INTERFACE)
target_sources(taliq_version_record INTERFACE
    "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:TALIQ_NO_VERSION_RECORD>>>>:$<TARGET_OBJECTS:taliq_version_record_object>>")
list(APPEND TALIQ_BASE_DEPS taliq_version_record)
