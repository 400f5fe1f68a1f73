#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (the library and the targets under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each one from its committed seed
# corpus for a bounded time. Fails when any target finds a crash, a sanitizer report, a
# broken check, a leak, a time-out or runaway memory.
#   scripts/fuzz.sh [seconds]   seconds per target, default 60
# The build goes to build-fuzz/ (JQ_FUZZ_BUILD_DIR overrides it). New corpus entries are kept
# in <build>/corpus/<target>/, and the input behind a finding in <build>/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
    echo "usage: scripts/fuzz.sh [seconds per target]" >&2
    exit 2
fi
build="${JQ_FUZZ_BUILD_DIR:-build-fuzz}"

scripts/setup.sh

targets=()
for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
done

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DJQ_BUILD_FUZZ=ON -DJQ_BUILD_TESTS=OFF -DJQ_BUILD_BENCHMARK=OFF -DJQ_BUILD_TOOLS=OFF \
    -DJQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$corpus" "$findings" "fuzz/corpus/$target"
    log="$build/$target.log"
    echo "fuzz: $target for ${seconds}s"
    # New entries go to the first corpus folder; the committed seeds are only read.
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz: $target found nothing in ${runs:-?} runs"
    else
        echo "fuzz: $target FOUND A FAULT; the last lines of its log ($log):"
        tail -n 60 "$log"
        ls -l "$findings"
        failed+=("$target")
    fi
done

if ((${#failed[@]})); then
    echo "fuzz: findings in ${failed[*]}; replay one with $build/fuzz/<target> <file>"
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
