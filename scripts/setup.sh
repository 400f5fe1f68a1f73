#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, if any are missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache
    libopencv-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    clang clang-format libclang-rt-14-dev
    xvfb xauth xdotool x11-utils
    nlohmann-json3-dev ffmpeg
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
    python3 python3-dev pybind11-dev python3-numpy python3-pytest python3-opencv python3-gi
    gir1.2-gstreamer-1.0
    dpkg-dev file lintian
    python3-setuptools python3-wheel python3-build python3-venv python3-pybind11
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo=""
    if [[ $(id -u) -ne 0 ]]; then
        sudo="sudo"
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi
