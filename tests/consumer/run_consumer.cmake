# Configures, builds and runs the consumer project against the library, either as a
# subdirectory or through an installed package found with find_package.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(consumer_src ${SOURCE_DIR}/tests/consumer)
string(REPLACE "." "\\." version_pattern "${VERSION}")

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(flags -DJQ_BUILD_TESTS=OFF -DJQ_BUILD_BENCHMARK=OFF -DJQ_BUILD_TOOLS=OFF -DJQ_BUILD_BENCH=OFF
    -DJQ_BUILD_PYTHON=OFF -DJQ_BUILD_GST=OFF)
if(MODE STREQUAL "subdirectory")
    run(${CMAKE_COMMAND} -S ${consumer_src} -B ${WORK_DIR}/build -DJQ_MODE=subdirectory
        -DJQ_SOURCE_DIR=${SOURCE_DIR} ${flags})
else()
    if(MODE STREQUAL "shared")
        list(APPEND flags -DBUILD_SHARED_LIBS=ON)
    endif()
    # Configured for one prefix and installed into another, as `cmake --install build
    # --prefix "$HOME/jq"` does: everything installed must follow the prefix it lands in.
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/lib ${flags}
        -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/configured-prefix)
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/lib -j 2)
    run(${CMAKE_COMMAND} --install ${WORK_DIR}/lib --prefix ${WORK_DIR}/prefix)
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
    file(GLOB pc_file ${WORK_DIR}/prefix/lib*/pkgconfig/jitterquell.pc)
    if(NOT pc_file)
        message(FATAL_ERROR "jitterquell.pc was not installed")
    endif()
    # A host built with pkg-config alone, the way a Makefile builds it: the flags point into
    # the prefix the files were installed to, and link OpenCV's core only (a shared library
    # brings its other modules itself; a static one needs the three it uses, not all of
    # OpenCV's).
    get_filename_component(pc_dir ${pc_file} DIRECTORY)
    set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG})
    run(${pkg_config} --cflags jitterquell)
    string(STRIP "${last_output}" cflags)
    get_filename_component(include_dir ${WORK_DIR}/prefix/include/jitterquell REALPATH)
    separate_arguments(cflags UNIX_COMMAND "${cflags}")
    set(found_include OFF)
    foreach(flag ${cflags})
        if(flag MATCHES "^-I(.*)$")
            get_filename_component(dir "${CMAKE_MATCH_1}" REALPATH)
            if(dir STREQUAL include_dir)
                set(found_include ON)
            endif()
        endif()
    endforeach()
    if(NOT found_include)
        message(FATAL_ERROR "pkg-config --cflags names no ${include_dir}: ${cflags}")
    endif()
    run(${pkg_config} --libs jitterquell)
    string(STRIP "${last_output}" libs)
    string(REGEX MATCHALL "-lopencv_[a-z0-9_]+" opencv_libs "${libs}")
    if(MODE STREQUAL "shared")
        set(expected_opencv -lopencv_core)
    else()
        set(expected_opencv -lopencv_calib3d -lopencv_video -lopencv_imgproc -lopencv_core)
    endif()
    if(NOT opencv_libs STREQUAL expected_opencv)
        message(FATAL_ERROR "pkg-config --libs: ${libs}")
    endif()
    separate_arguments(libs UNIX_COMMAND "${libs}")
    run(${CXX} -std=c++17 ${consumer_src}/main.cpp ${cflags} ${libs}
        -o ${WORK_DIR}/consumer-pkg-config)
    get_filename_component(lib_dir ${pc_dir} DIRECTORY)
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${WORK_DIR}/consumer-pkg-config)
    if(NOT last_output MATCHES "^${version_pattern} 64x48")
        message(FATAL_ERROR "unexpected output of the pkg-config consumer: ${last_output}")
    endif()
    run(${CMAKE_COMMAND} -S ${consumer_src} -B ${WORK_DIR}/build -DJQ_MODE=package
        -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 2)
run(${WORK_DIR}/build/consumer)
if(NOT last_output MATCHES "^${version_pattern} 64x48")
    message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()
