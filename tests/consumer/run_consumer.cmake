# Configures, builds and runs the consumer project against the library, either as a
# subdirectory or through an installed package found with find_package.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(consumer_src ${SOURCE_DIR}/tests/consumer)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(flags -DJQ_BUILD_TESTS=OFF -DJQ_BUILD_BENCHMARK=OFF -DJQ_BUILD_TOOLS=OFF -DJQ_BUILD_BENCH=OFF)
if(MODE STREQUAL "subdirectory")
    run(${CMAKE_COMMAND} -S ${consumer_src} -B ${WORK_DIR}/build -DJQ_MODE=subdirectory
        -DJQ_SOURCE_DIR=${SOURCE_DIR} ${flags})
else()
    if(MODE STREQUAL "shared")
        list(APPEND flags -DBUILD_SHARED_LIBS=ON)
    endif()
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/lib ${flags}
        -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/prefix)
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/lib -j 2)
    run(${CMAKE_COMMAND} --install ${WORK_DIR}/lib)
    # Nothing test-only or internal is installed.
    file(GLOB_RECURSE installed_headers RELATIVE ${WORK_DIR}/prefix/include/jitterquell
         ${WORK_DIR}/prefix/include/jitterquell/*)
    list(SORT installed_headers)
    set(expected_headers Frame.h FrameFormat.h FrameView.h Jitterquell.h JitterquellExport.h
        JitterquellOpenCv.h JitterquellParamTable.h JitterquellVersion.h)
    if(NOT installed_headers STREQUAL expected_headers)
        message(FATAL_ERROR "installed headers: ${installed_headers}")
    endif()
    if(MODE STREQUAL "shared")
        # The shared library exports its interface and nothing else.
        file(GLOB shared_lib ${WORK_DIR}/prefix/lib*/libjitterquell.so)
        find_program(NM nm REQUIRED)
        run(${NM} -D -C --defined-only ${shared_lib})
        if(NOT last_output MATCHES "qv::quell::frameLayout" OR
           NOT last_output MATCHES "qv::quell::frameViewProblem" OR
           NOT last_output MATCHES "qv::quell::JitterquellOpenCv::stabilise")
            message(FATAL_ERROR "the interface is not exported:\n${last_output}")
        endif()
        if(last_output MATCHES "trackFeatures|simdLevel|buildDerivativePyramid|clockTicks")
            message(FATAL_ERROR "internal functions are exported:\n${last_output}")
        endif()
    endif()
    if(NOT EXISTS ${WORK_DIR}/prefix/lib/pkgconfig/jitterquell.pc AND
       NOT EXISTS ${WORK_DIR}/prefix/lib64/pkgconfig/jitterquell.pc)
        message(FATAL_ERROR "jitterquell.pc was not installed")
    endif()
    run(${CMAKE_COMMAND} -S ${consumer_src} -B ${WORK_DIR}/build -DJQ_MODE=package
        -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 2)
run(${WORK_DIR}/build/consumer)
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT last_output MATCHES "^${version_pattern} 64x48")
    message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()
