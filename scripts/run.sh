#!/usr/bin/env bash
# Installs what is missing, builds the project and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target jitterquell-version
build/jitterquell-version
