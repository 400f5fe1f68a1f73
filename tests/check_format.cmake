# Fails when a C++ source of the project does not follow the committed .clang-format.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/frame/*.cpp ${SOURCE_DIR}/frame/*.h
    ${SOURCE_DIR}/stabiliser/*.cpp ${SOURCE_DIR}/stabiliser/*.h
    ${SOURCE_DIR}/benchmark/*.cpp ${SOURCE_DIR}/benchmark/*.h
    ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h
    ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h
    ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/fuzz/*.h
    ${SOURCE_DIR}/gst/*.cpp ${SOURCE_DIR}/gst/*.h)
set(unformatted "")
foreach(source ${sources})
    execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${source}
        WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
        list(APPEND unformatted ${source})
    endif()
endforeach()
if(unformatted)
    message(FATAL_ERROR "not formatted with clang-format -i: ${unformatted}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources follow .clang-format")
