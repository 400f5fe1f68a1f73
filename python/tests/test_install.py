"""cmake --install puts the module and its stub where the interpreter looks, under the prefix:
the python component alone installs them and nothing else, and the module works alone."""

import os
import re
import subprocess
import sys

import pytest


def test_staged_install_is_importable(tmp_path):
    build = os.environ.get("JQ_BUILD_DIR")
    relative = os.environ.get("JQ_PYTHON_INSTALL_DIR")
    if not build or not relative:
        pytest.skip("JQ_BUILD_DIR and JQ_PYTHON_INSTALL_DIR are set by ctest")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--component", "python"],
                   check=True, stdout=subprocess.DEVNULL)
    folder = prefix / relative
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir())
    assert installed == [
        os.path.join(relative, "jitterquell" + __import__("sysconfig").get_config_var("EXT_SUFFIX")),
        os.path.join(relative, "jitterquell.pyi"),
    ]
    env = dict(os.environ, PYTHONPATH=str(folder))
    env.pop("LD_LIBRARY_PATH", None)
    shown = subprocess.run(
        [sys.executable, "-c",
         "import jitterquell, numpy; s = jitterquell.Stabiliser();"
         "print(jitterquell.__file__, s.stabilise(numpy.zeros((8, 8), numpy.uint8), 'GRAY').shape)"],
        check=True, capture_output=True, text=True, env=env).stdout.split()
    assert shown[0].startswith(str(folder)) and shown[1:] == ["(8,", "8)"]
    if sys.executable.startswith("/usr/bin/") and os.path.exists("/etc/debian_version"):
        # Debian's python3 reads lib/python3/dist-packages of /usr (its own packages') and
        # <prefix>/lib/python3.X/dist-packages of /usr/local.
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            configured = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)
        if configured == "/usr":
            assert relative == "lib/python3/dist-packages"
        else:
            assert relative == "lib/python%d.%d/dist-packages" % sys.version_info[:2]
