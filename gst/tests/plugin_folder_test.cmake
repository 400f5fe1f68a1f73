# Lists what GStreamer finds in the build tree's plugin folder alone (no system plugins) and
# inspects the project's plugin there: one plugin, jitterquell, with its licence and origin.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(inspect out)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env GST_PLUGIN_SYSTEM_PATH_1_0=
                GST_PLUGIN_PATH_1_0=${PLUGIN_DIR} GST_REGISTRY_1_0=${WORK_DIR}/registry.bin
                ${GST_INSPECT} ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gst-inspect-1.0 ${ARGN} failed (${rc}):\n${output}\n${errors}")
    endif()
    set(${out} "${output}" PARENT_SCOPE)
endfunction()

# Every plugin found: the core's built-in staticelements, and ours.
inspect(listing)
string(REGEX MATCHALL "(^|\n)[A-Za-z0-9_-]+:  " names "${listing}")
set(plugins "")
foreach(name ${names})
    string(REGEX REPLACE "^\n?([A-Za-z0-9_-]+):  $" "\\1" name "${name}")
    list(APPEND plugins ${name})
endforeach()
list(REMOVE_DUPLICATES plugins)
list(SORT plugins)
if(NOT plugins STREQUAL "jitterquell;staticelements")
    message(FATAL_ERROR "plugins in ${PLUGIN_DIR}: ${plugins}\n${listing}")
endif()

inspect(details jitterquell)
foreach(field "License +MIT/X11" "Source module +jitterquell" "Binary package +Jitterquell"
              "Origin URL +Jitterquell" "Version +${VERSION}")
    if(NOT details MATCHES "\n  ${field}\n")
        message(FATAL_ERROR "gst-inspect-1.0 jitterquell lacks '${field}':\n${details}")
    endif()
endforeach()
