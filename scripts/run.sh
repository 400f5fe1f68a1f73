#!/usr/bin/env bash
# Installs what is missing, builds the project, makes a shaky sample clip with its ground truth
# and stabilises it, printing the summary and the files written (all under out/).
#   JQ_BUILD_DIR=dir scripts/run.sh   builds into dir instead of build/
set -euo pipefail
cd "$(dirname "$0")/.."

build=${JQ_BUILD_DIR:-build}
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target jitterquell-version jitterquell-sample \
    jitterquell-stabilise
"$build/jitterquell-version"

mkdir -p out
# The clip is called test.mp4 because the console benchmark reads that name from its working
# directory: (cd out && ../build/benchmark/jitterquell-benchmark)
"$build/tools/jitterquell-sample" out/test.mp4 --truth out/test.csv
"$build/tools/jitterquell-stabilise" out/test.mp4 out/stabilised.mp4 --truth out/test.csv \
    --compare out/compare.mp4 --report out/report.json --plot out/plot.png
