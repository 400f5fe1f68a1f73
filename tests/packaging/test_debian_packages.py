"""The Debian packages of this build, made by scripts/package.sh and used from an unpacked root.

The packages are made once (lintian must report no error), each is unpacked with dpkg-deb -x
into one temporary root, and everything is used from there: a host built against the -dev
package with find_package and with pkg-config, the element found by gst-inspect-1.0, the module
imported by python3, the file tool run.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

SOURCE = os.environ.get("JQ_SOURCE_DIR", "")
WORK = os.environ.get("JQ_WORK_DIR", "")
VERSION = os.environ.get("JQ_VERSION", "")
MAJOR = VERSION.split(".")[0]
PACKAGE_VERSION = VERSION + "-1"
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
LIBDIR = f"usr/lib/{MULTIARCH}"
PACKAGES = (f"libjitterquell{MAJOR}", "libjitterquell-dev", "jitterquell-tools",
            "gstreamer1.0-jitterquell", "python3-jitterquell")

pytestmark = pytest.mark.skipif(not WORK, reason="JQ_WORK_DIR and the others are set by ctest")


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{command} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return done.stdout


class Built:
    def __init__(self, dist, root, report):
        self.dist = dist
        self.root = root
        self.report = report  # what scripts/package.sh printed, lintian's findings with it
        self.files = {}
        for name in os.listdir(dist):
            package = run(["dpkg-deb", "-f", os.path.join(dist, name), "Package"]).strip()
            self.files[package] = os.path.join(dist, name)

    def field(self, package, name):
        return run(["dpkg-deb", "-f", self.files[package], name]).strip()

    def contents(self, package):
        listing = run(["dpkg-deb", "-c", self.files[package]])
        paths = set()
        for line in listing.splitlines():
            path = line.split(None, 5)[5].split(" -> ")[0]
            if not line.startswith("d"):
                paths.add(path[2:] if path.startswith("./") else path)
        return paths

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("LD_LIBRARY_PATH", "PYTHONPATH", "GST_PLUGIN_PATH", "PKG_CONFIG_PATH"):
            env.pop(name, None)
        env.update(extra)
        return env


@pytest.fixture(scope="module")
def built():
    shutil.rmtree(WORK, ignore_errors=True)
    dist = os.path.join(WORK, "dist")
    root = os.path.join(WORK, "root")
    os.makedirs(root)
    made = subprocess.run([os.path.join(SOURCE, "scripts", "package.sh"), "--no-build"],
                          cwd=SOURCE, capture_output=True, text=True,
                          env=dict(os.environ, JQ_DIST_DIR=dist))
    report = made.stdout + made.stderr
    assert made.returncode == 0, report
    for name in sorted(os.listdir(dist)):
        run(["dpkg-deb", "-x", os.path.join(dist, name), root])
    return Built(dist, root, report)


def test_one_package_per_component_with_the_version(built):
    assert sorted(built.files) == sorted(PACKAGES)
    for package in PACKAGES:
        assert built.field(package, "Version") == PACKAGE_VERSION
        assert os.path.basename(built.files[package]) == f"{package}_{PACKAGE_VERSION}_{ARCH}.deb"


def test_lintian_reports_no_error(built):
    findings = [line for line in built.report.splitlines() if re.match(r"^[EW]: ", line)]
    assert [line for line in findings if line.startswith("E: ")] == []
    print("lintian's warnings:\n" + "\n".join(findings))


def doc(package):
    return {f"usr/share/doc/{package}/copyright", f"usr/share/doc/{package}/changelog.Debian.gz"}


@pytest.mark.parametrize("package", PACKAGES)
def test_package_holds_its_component(built, package):
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    headers = {f"usr/include/jitterquell/{h}" for h in
               os.environ["JQ_PUBLIC_HEADERS"].split(",") +
               ["JitterquellExport.h", "JitterquellVersion.h"]}
    cmake = f"{LIBDIR}/cmake/Jitterquell"
    expected = {
        f"libjitterquell{MAJOR}": {f"{LIBDIR}/libjitterquell.so.{MAJOR}",
                                   f"{LIBDIR}/libjitterquell.so.{VERSION}"},
        "libjitterquell-dev": headers | {
            f"{LIBDIR}/libjitterquell.so", f"{LIBDIR}/pkgconfig/jitterquell.pc",
            f"{cmake}/JitterquellConfig.cmake", f"{cmake}/JitterquellConfigVersion.cmake",
            f"{cmake}/JitterquellTargets.cmake", f"{cmake}/JitterquellTargets-release.cmake"},
        "jitterquell-tools": {f"usr/bin/{tool}" for tool in os.environ["JQ_TOOLS"].split(",")},
        "gstreamer1.0-jitterquell": {f"{LIBDIR}/gstreamer-1.0/libgstjitterquell.so"},
        "python3-jitterquell": {f"usr/lib/python3/dist-packages/jitterquell{suffix}",
                                "usr/lib/python3/dist-packages/jitterquell.pyi"},
    }[package]
    assert built.contents(package) == expected | doc(package)


def test_copyright_is_the_mit_licence(built):
    with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
        licence = f.read()
    terms = licence[licence.index("Permission is hereby granted"):].splitlines()
    for package in PACKAGES:
        with open(os.path.join(built.root, f"usr/share/doc/{package}/copyright"),
                  encoding="utf-8") as f:
            copyright = f.read()
        head, _, text = copyright.partition("License: Expat\n")
        assert head.endswith("Files: *\nCopyright: 2026 The Jitterquell developers\n"), head
        # The licence's lines, each indented by one space, its blank lines written " .".
        assert [line[1:] if line != " ." else "" for line in text.splitlines()] == terms


def depends(built, package):
    """The Depends field as {package name: version constraint}."""
    found = {}
    for entry in built.field(package, "Depends").split(","):
        name, _, constraint = entry.strip().partition(" ")
        found.setdefault(name, []).append(constraint)
    return found


def owner_of(path):
    """The Debian package that installed a library file on this machine."""
    candidates = [path, os.path.realpath(path)]
    candidates += [p.replace("/usr/lib/", "/lib/", 1) for p in candidates if p.startswith("/usr/lib/")]
    candidates += [p.replace("/lib/", "/usr/lib/", 1) for p in candidates if p.startswith("/lib/")]
    for candidate in candidates:
        done = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout.split(":")[0]
    raise AssertionError(f"no Debian package owns {path}")


@pytest.mark.parametrize("package", [p for p in PACKAGES if p != "libjitterquell-dev"])
def test_depends_on_the_package_of_every_library_it_loads(built, package):
    listed = depends(built, package)
    binaries = [path for path in sorted(built.contents(package))
                if (path.endswith(".so") or ".so." in path or path.startswith("usr/bin/"))
                and not os.path.islink(os.path.join(built.root, path))]
    assert binaries
    own = f"libjitterquell{MAJOR}"
    env = built.env(LD_LIBRARY_PATH=os.path.join(built.root, LIBDIR))
    for path in binaries:
        binary = os.path.join(built.root, path)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", binary]))
        assert needed
        where = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary], env=env), re.M))
        for library in needed:
            if library.startswith("ld-linux"):
                continue
            assert library in where, (path, library)
            if where[library].startswith(built.root):
                # The project's own library, from its own package at this very version.
                assert library == f"libjitterquell.so.{MAJOR}"
                assert listed.get(own) == [f"(= {PACKAGE_VERSION})"], (path, listed)
            else:
                assert owner_of(where[library]) in listed, (path, where[library], listed)


def test_relations_between_the_packages(built):
    own = f"libjitterquell{MAJOR}"
    for package in ("libjitterquell-dev", "jitterquell-tools", "gstreamer1.0-jitterquell"):
        assert depends(built, package)[own] == [f"(= {PACKAGE_VERSION})"]
    assert "libopencv-dev" in depends(built, "libjitterquell-dev")
    # The module holds the library: it stands alone, beside Python and numpy.
    python = depends(built, "python3-jitterquell")
    assert own not in python
    assert "python3-numpy" in python
    assert sorted(python["python3"]) == sorted(
        [f"(>= 3.{sys.version_info[1]})", f"(<< 3.{sys.version_info[1] + 1})"])
    assert built.field(own, "Section") == "libs"
    assert built.field("libjitterquell-dev", "Section") == "libdevel"


def test_library_package_registers_with_the_loader(built):
    control = os.path.join(WORK, "control-lib")
    run(["dpkg-deb", "-e", built.files[f"libjitterquell{MAJOR}"], control])
    with open(os.path.join(control, "shlibs"), encoding="utf-8") as f:
        assert f.read().strip() == f"libjitterquell {MAJOR} libjitterquell{MAJOR} (>= {PACKAGE_VERSION})"
    with open(os.path.join(control, "triggers"), encoding="utf-8") as f:
        assert f.read().split() == ["activate-noawait", "ldconfig"]


def consumer_output_ok(output):
    assert re.match(rf"^{re.escape(VERSION)} 64x48$", output.strip()), output


def test_consumer_built_with_find_package(built):
    build = os.path.join(WORK, "consumer-cmake")
    prefix = os.path.join(built.root, "usr")
    run(["cmake", "-S", os.path.join(SOURCE, "tests", "consumer"), "-B", build,
         "-DJQ_MODE=package", f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_BUILD_TYPE=Release"],
        env=built.env())
    run(["cmake", "--build", build, "-j", "2"], env=built.env())
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        assert f"Jitterquell_DIR:PATH={prefix}/lib/{MULTIARCH}/cmake/Jitterquell" in f.read()
    consumer = os.path.join(build, "consumer")
    consumer_output_ok(run([consumer], env=built.env()))
    assert os.path.join(built.root, LIBDIR, "libjitterquell.so") in run(["ldd", consumer])


def test_consumer_built_with_pkg_config(built):
    env = built.env(PKG_CONFIG_PATH=os.path.join(built.root, LIBDIR, "pkgconfig"))
    cflags = run(["pkg-config", "--cflags", "jitterquell"], env=env).split()
    libs = run(["pkg-config", "--libs", "jitterquell"], env=env).split()
    includes = [os.path.realpath(flag[2:]) for flag in cflags if flag.startswith("-I")]
    assert os.path.join(built.root, "usr/include/jitterquell") in includes
    assert [flag for flag in libs if flag.startswith("-lopencv")] == ["-lopencv_core"]
    consumer = os.path.join(WORK, "consumer-pkg-config")
    run([os.environ["JQ_CXX"], "-std=c++17", os.path.join(SOURCE, "tests/consumer/main.cpp"),
         *cflags, *libs, "-o", consumer], env=env)
    consumer_output_ok(run([consumer], env=built.env(
        LD_LIBRARY_PATH=os.path.join(built.root, LIBDIR))))


def test_gst_inspect_finds_the_element(built):
    env = built.env(GST_PLUGIN_SYSTEM_PATH_1_0="",
                    GST_PLUGIN_PATH_1_0=os.path.join(built.root, LIBDIR, "gstreamer-1.0"),
                    GST_REGISTRY_1_0=os.path.join(WORK, "registry.bin"),
                    LD_LIBRARY_PATH=os.path.join(built.root, LIBDIR))
    shown = run(["gst-inspect-1.0", "jitterquell"], env=env)
    plugin = os.path.join(built.root, LIBDIR, "gstreamer-1.0", "libgstjitterquell.so")
    for field in (f"Filename                 {plugin}", f"Version                  {VERSION}",
                  "License                  MIT/X11", "Origin URL               Jitterquell",
                  "Klass                    Filter/Effect/Video"):
        assert f"  {field}\n" in shown, shown


def test_python_imports_the_module_and_stabilises(built):
    folder = os.path.join(built.root, "usr/lib/python3/dist-packages")
    script = (
        "import jitterquell, numpy\n"
        "s = jitterquell.Stabiliser()\n"
        "frames = [numpy.roll(numpy.tile(numpy.arange(64, dtype=numpy.uint8), (48, 1)), i, 1)"
        " for i in range(4)]\n"
        "out = [s.stabilise(f, 'GRAY') for f in frames]\n"
        "print(jitterquell.__file__, jitterquell.__version__, out[-1].shape, out[-1].dtype)\n")
    shown = run([sys.executable, "-c", script], env=built.env(PYTHONPATH=folder)).split()
    assert shown[0].startswith(folder + os.sep)
    assert shown[1:] == [VERSION, "(48,", "64)", "uint8"]


@pytest.mark.parametrize("tool", ["jitterquell-stabilise", "jitterquell-sample"])
def test_tool_runs_from_the_package(built, tool):
    program = os.path.join(built.root, "usr/bin", tool)
    env = built.env(LD_LIBRARY_PATH=os.path.join(built.root, LIBDIR))
    usage = run([program, "--help"], env=env)
    assert usage.startswith(f"Usage: {tool} ")
    if "--version" in usage:
        assert VERSION in run([program, "--version"], env=env)
