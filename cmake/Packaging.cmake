# Debian packages made by CPack from the install components, one package each:
#   lib     libjitterquell<major>        dev     libjitterquell-dev
#   tools   jitterquell-tools            gst     gstreamer1.0-jitterquell
#   python  python3-jitterquell
# scripts/package.sh builds them from a shared-library build with the prefix /usr. Their
# dependencies on other Debian packages are computed by dpkg-shlibdeps from the binaries; the
# ones on each other come from the components' dependencies, at this exact version.

set(JQ_PACKAGE_CONTACT "The Jitterquell developers <developers@jitterquell.invalid>" CACHE STRING
    "Maintainer of the Debian packages: a name and a mail address")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jitterquell)
set(CPACK_PACKAGE_VENDOR "The Jitterquell developers")
set(CPACK_PACKAGE_CONTACT "${JQ_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE jitterquell)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Programs built against this version run with any later one of the same major version.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps finds the project's own shared library in the build tree; the dependency on
# its package is the component dependency.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# Each package's copyright and changelog (cmake/DebianDocs.cmake.in), added to every package's
# files after CPack's own install of its component.
string(TIMESTAMP JQ_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/DebianDocs.cmake.in
    ${PROJECT_BINARY_DIR}/DebianDocs.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/DebianDocs.cmake)

# CPack indents the lines of a description and turns its empty lines into " .".
set(jq_summary "real-time digital video stabilisation")
set(jq_about "Jitterquell stabilises video frame by frame as the frames arrive, with no\nlook-ahead: it measures the motion between consecutive frames, smooths the\ncamera path and moves each frame by the difference.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libjitterquell${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# ldconfig runs once at the end of an installation that adds a library.
file(WRITE ${PROJECT_BINARY_DIR}/debian-lib/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian-lib/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "${jq_summary} - shared library\n${jq_about}\n\nThis package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libjitterquell-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The public headers include OpenCV's; the CMake package and the pkg-config file find it.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS libopencv-dev)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "${jq_summary} - development files\n${jq_about}\n\nThis package contains the headers, the CMake package and the pkg-config\nfile.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME jitterquell-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "${jq_summary} - command-line tools\n${jq_about}\n\nThis package contains the file stabiliser jitterquell-stabilise, the maker\nof sample clips jitterquell-sample and the console benchmark\njitterquell-benchmark.")

set(CPACK_DEBIAN_GST_PACKAGE_NAME gstreamer1.0-jitterquell)
set(CPACK_DEBIAN_GST_PACKAGE_SECTION video)
set(CPACK_COMPONENT_GST_DEPENDS lib)
set(CPACK_COMPONENT_GST_DESCRIPTION "${jq_summary} - GStreamer element\n${jq_about}\n\nThis package contains the GStreamer plugin with the element jitterquell.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-jitterquell)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one Python version (its file name says which) and takes numpy arrays.
if(Python3_VERSION_MAJOR AND Python3_VERSION_MINOR)
    math(EXPR jq_python_next "${Python3_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${jq_python_next}), python3-numpy")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "${jq_summary} - Python 3 module\n${jq_about}\n\nThis package contains the Python 3 module jitterquell, which stabilises numpy\nframes.")

# The packages of the parts this build has.
set(CPACK_COMPONENTS_ALL lib dev)
if(TARGET jitterquell-stabilise OR TARGET jitterquell-sample OR TARGET jitterquell-benchmark)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TARGET gstjitterquell)
    list(APPEND CPACK_COMPONENTS_ALL gst)
endif()
if(TARGET jitterquell_python)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()

include(CPack)
