"""Builds the module jitterquell with the project's CMake build, for pip and python3 -m build.

The module is the CMake target jitterquell_python; its install component "python" (the module
and its type stub) is installed into the wheel's folder, so that the wheel holds exactly what
`cmake --install build --component python` installs. The version is read from project(VERSION)
in CMakeLists.txt, the one place it is written.
"""

import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = os.path.dirname(os.path.abspath(__file__))
# CMake's build folder beside the source, where setuptools keeps its own folders too.
BUILD_DIR = "build-python"


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not found:
        raise RuntimeError("no project(... VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(SOURCE_DIR, BUILD_DIR)
        target_dir = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        configure = [
            "cmake", "-S", SOURCE_DIR, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            # The same configuration as the packages' build (scripts/package.sh), so that a
            # compiler cache serves both; the module holds its own copy of the library.
            "-DBUILD_SHARED_LIBS=ON",
            "-DJQ_BUILD_PYTHON=ON",
            "-DJQ_BUILD_TESTS=OFF", "-DJQ_BUILD_TOOLS=OFF", "-DJQ_BUILD_BENCHMARK=OFF",
            "-DJQ_BUILD_BENCH=OFF", "-DJQ_BUILD_GST=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable,
            # The component is installed straight into the wheel's folder.
            "-DJQ_PYTHON_INSTALL_DIR=.",
        ]
        try:
            import pybind11

            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # CMake finds a pybind11 installed on the system (pybind11-dev)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "jitterquell_python", "-j", jobs],
                       check=True)
        subprocess.run(["cmake", "--install", build, "--component", "python",
                        "--prefix", target_dir], check=True)


setup(
    version=project_version(),
    # The one extension module; no Python packages of their own.
    ext_modules=[Extension("jitterquell", sources=[])],
    packages=[],
    py_modules=[],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_DIR}},
    zip_safe=False,
)
