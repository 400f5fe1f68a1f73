"""Each install component installs its own files alone, and together they are the whole install.

`cmake --install build --component <name>` for lib, dev, tools, gst and python, each into a
prefix of its own: the files are compared with what the component is for, and a program
installed with the library is run from where it was installed.
"""

import os
import subprocess
import sysconfig

import pytest

BUILD = os.environ.get("JQ_BUILD_DIR", "")
COMPONENTS = ("lib", "dev", "tools", "gst", "python")

pytestmark = pytest.mark.skipif(not BUILD, reason="JQ_BUILD_DIR and the others are set by ctest")


def env_list(name):
    return [item for item in os.environ.get(name, "").split(",") if item]


def install(prefix, component=None):
    command = ["cmake", "--install", BUILD, "--prefix", str(prefix)]
    if component:
        command += ["--component", component]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return prefix


def files_under(prefix):
    """Every file and symbolic link below prefix, as paths relative to it."""
    found = set()
    for folder, _, names in os.walk(prefix):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), prefix))
    return found


def expected_files(component):
    version = os.environ["JQ_VERSION"]
    major = version.split(".")[0]
    shared = os.environ["JQ_SHARED"] == "ON"
    libdir = os.environ["JQ_LIBDIR"]
    if component == "lib":
        if not shared:
            return set()
        return {f"{libdir}/libjitterquell.so.{major}", f"{libdir}/libjitterquell.so.{version}"}
    if component == "dev":
        headers = env_list("JQ_PUBLIC_HEADERS") + ["JitterquellExport.h", "JitterquellVersion.h"]
        cmake = f"{libdir}/cmake/Jitterquell"
        return {f"{os.environ['JQ_INCLUDEDIR']}/jitterquell/{h}" for h in headers} | {
            f"{libdir}/libjitterquell.so" if shared else f"{libdir}/libjitterquell.a",
            f"{libdir}/pkgconfig/jitterquell.pc",
            f"{cmake}/JitterquellConfig.cmake",
            f"{cmake}/JitterquellConfigVersion.cmake",
            f"{cmake}/JitterquellTargets.cmake",
            f"{cmake}/JitterquellTargets-{os.environ['JQ_CONFIG']}.cmake",
        }
    if component == "tools":
        return {f"{os.environ['JQ_BINDIR']}/{tool}" for tool in env_list("JQ_TOOLS")}
    if component == "gst":
        if os.environ["JQ_GST"] != "ON":
            return set()
        return {f"{libdir}/gstreamer-1.0/libgstjitterquell.so"}
    if component == "python":
        folder = os.environ["JQ_PYTHON_DIR"]
        if not folder:
            return set()
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        return {os.path.normpath(f"{folder}/jitterquell{suffix}"),
                os.path.normpath(f"{folder}/jitterquell.pyi")}
    raise ValueError(component)


@pytest.mark.parametrize("component", COMPONENTS)
def test_component_installs_its_own_files(tmp_path, component):
    prefix = install(tmp_path / component, component)
    assert files_under(prefix) == expected_files(component)


def test_every_installed_file_belongs_to_a_component(tmp_path):
    whole = files_under(install(tmp_path / "all"))
    assert whole == set().union(*(expected_files(c) for c in COMPONENTS))
    # Nothing is installed under CMake's default component, which no package takes.
    assert files_under(install(tmp_path / "unnamed", "Unspecified")) == set()


@pytest.mark.parametrize("tool", ["jitterquell-stabilise", "jitterquell-sample"])
def test_tool_runs_installed_with_the_library(tmp_path, tool):
    if tool not in env_list("JQ_TOOLS"):
        pytest.skip(f"{tool} is not built")
    prefix = tmp_path / "prefix"
    install(prefix, "lib")
    install(prefix, "tools")
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    if os.environ["JQ_SHARED"] == "ON" and os.environ["JQ_INSTALL_RPATH"] != "ON":
        # Installed for the system's library folders: there the loader looks by itself.
        env["LD_LIBRARY_PATH"] = str(prefix / os.environ["JQ_LIBDIR"])
    shown = subprocess.run([str(prefix / os.environ["JQ_BINDIR"] / tool), "--help"],
                           capture_output=True, text=True, env=env, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.startswith(f"Usage: {tool} ")
    if os.environ["JQ_SHARED"] == "ON":
        loaded = subprocess.run(["ldd", str(prefix / os.environ["JQ_BINDIR"] / tool)],
                                capture_output=True, text=True, env=env, check=True).stdout
        library = next(line for line in loaded.splitlines() if "libjitterquell.so" in line)
        assert str(prefix) in library
