# Looks for what the Python module needs (pybind11 and Python's headers) without requiring it,
# and sets JQ_PYTHON_DEPS_FOUND.
#
# The interpreter is the system's python3 (/usr/bin/python3), the one that Debian's numpy,
# pybind11, pytest and OpenCV packages serve and that `cmake --install` installs into. A
# python3 found earlier on PATH (pyenv, a virtual environment) usually lacks them; pass
# -DPython3_EXECUTABLE=... to build for another interpreter.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter of the module")
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module QUIET)
if(Python3_FOUND)
    find_package(pybind11 CONFIG QUIET)
endif()
set(JQ_PYTHON_DEPS_FOUND OFF)
if(Python3_FOUND AND pybind11_FOUND)
    set(JQ_PYTHON_DEPS_FOUND ON)
endif()
