"""cmake --install puts the module and its stub where the interpreter looks, under the prefix."""

import os
import subprocess
import sys

import pytest


def test_staged_install_is_importable(tmp_path):
    build = os.environ.get("JQ_BUILD_DIR")
    relative = os.environ.get("JQ_PYTHON_INSTALL_DIR")
    if not build or not relative:
        pytest.skip("JQ_BUILD_DIR and JQ_PYTHON_INSTALL_DIR are set by ctest")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    folder = prefix / relative
    assert sorted(p.name for p in folder.iterdir() if p.name.startswith("jitterquell")) == [
        "jitterquell" + __import__("sysconfig").get_config_var("EXT_SUFFIX"),
        "jitterquell.pyi",
    ]
    env = dict(os.environ, PYTHONPATH=str(folder))
    shown = subprocess.run(
        [sys.executable, "-c",
         "import jitterquell, numpy; s = jitterquell.Stabiliser();"
         "print(jitterquell.__file__, s.stabilise(numpy.zeros((8, 8), numpy.uint8), 'GRAY').shape)"],
        check=True, capture_output=True, text=True, env=env).stdout.split()
    assert shown[0].startswith(str(folder)) and shown[1:] == ["(8,", "8)"]
    if sys.executable.startswith("/usr/bin/") and os.path.exists("/etc/debian_version"):
        # Debian's python3 reads <prefix>/lib/python3.X/dist-packages of /usr/local.
        assert relative == "lib/python%d.%d/dist-packages" % sys.version_info[:2]
