#!/usr/bin/env bash
# Builds the Debian packages libjitterquell4, libjitterquell-dev, jitterquell-tools,
# gstreamer1.0-jitterquell and python3-jitterquell into dist/, and checks them with lintian
# (any error fails; warnings are printed).
#   scripts/package.sh               configures and builds build-package/ (a Release build of
#                                    the shared library for the prefix /usr), then packs it
#   scripts/package.sh --no-build    packs a build that is already made, as it is
# JQ_BUILD_DIR chooses the build folder (a new one is made without the tests), JQ_DIST_DIR the
# folder of the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${JQ_BUILD_DIR:-build-package}
dist=${JQ_DIST_DIR:-dist}
case "${1:-}" in
    "") make_build=1 ;;
    --no-build) make_build=0 ;;
    *)
        echo "usage: scripts/package.sh [--no-build]" >&2
        exit 2
        ;;
esac

if ((make_build)); then
    scripts/setup.sh
    flags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr
        -DJQ_BUILD_TOOLS=ON -DJQ_BUILD_BENCHMARK=ON -DJQ_BUILD_GST=ON -DJQ_BUILD_PYTHON=ON)
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
        flags+=(-DJQ_BUILD_TESTS=OFF -DJQ_BUILD_BENCH=OFF)
    fi
    cmake -S . -B "$build" "${flags[@]}"
    cmake --build "$build" -j "$(nproc)"
fi

# The packages install into the system's folders: the build must be one for them.
cache="$build/CMakeCache.txt"
if ! grep -Eqix 'BUILD_SHARED_LIBS:[A-Z]*=(ON|TRUE|YES|Y|1)' "$cache" ||
    ! grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr' "$cache"; then
    echo "package: $build is not a shared-library build for the prefix /usr" \
        "(-DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr)" >&2
    exit 1
fi

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
mkdir -p "$dist"
rm -f "$dist"/*.deb
mv "$build"/packages/*.deb "$dist"/

# lintian's own note about running as root is left out; its findings are kept.
lintian --fail-on error --tag-display-limit 0 "$dist"/*.deb 2> >(grep -v 'running with root' >&2)
echo "package: $(ls "$dist"/*.deb | wc -l) packages in $dist:"
ls -1 "$dist"/*.deb
