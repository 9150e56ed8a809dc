# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P fuzz_configure.cmake
# Configures the fuzz preset into a scratch folder, which the test folders'
# lists must allow without the tests' own targets. Without clang++ it says so
# and checks nothing.
find_program(CLANG clang++)
if(NOT CLANG)
    message("clang++ is not installed: nothing checked")
    return()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --preset fuzz -B ${WORK_DIR}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the fuzz preset does not configure:\n${output}")
endif()
message("the fuzz preset configures with ${CLANG}")
