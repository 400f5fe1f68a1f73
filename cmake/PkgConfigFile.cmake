# Writes jitterquell.pc for the install tree.
#
# Paths are relative to the file's own folder (${pcfiledir}), so that one file serves every
# place the tree is installed to. OpenCV is a private requirement: its one pkg-config file
# (opencv4) gives the include folder that JitterquellOpenCv.h needs, and the link line names
# only the OpenCV modules the library uses, never the sixty of opencv4's Libs. opencv_core is
# public, since the public headers use cv::Mat and cv::Point2f; the others are needed only to
# link the static library.
set(jq_pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH JQ_PC_PCDIR_TO_PREFIX ${jq_pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" JQ_PC_PCDIR_TO_PREFIX "${JQ_PC_PCDIR_TO_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(JQ_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(JQ_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()

# -L for OpenCV's folder only where the linker does not search by itself.
get_target_property(jq_opencv_core opencv_core LOCATION)
get_filename_component(jq_opencv_dir "${jq_opencv_core}" DIRECTORY)
set(jq_opencv_search "")
if(NOT jq_opencv_dir IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES AND
   NOT jq_opencv_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(jq_opencv_search "-L${jq_opencv_dir} ")
endif()
set(jq_public "${jq_opencv_search}-lopencv_core -pthread")
set(jq_private "${jq_opencv_search}-lopencv_calib3d -lopencv_video -lopencv_imgproc")
if(BUILD_SHARED_LIBS)
    set(JQ_PC_LIBS "${jq_public}")
    set(JQ_PC_LIBS_PRIVATE "${jq_private}")
else()
    # A static library carries none of its dependencies: every user links them.
    set(JQ_PC_LIBS "${jq_private} ${jq_public}")
    set(JQ_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/jitterquell.pc.in ${PROJECT_BINARY_DIR}/jitterquell.pc
    @ONLY)
