#!/usr/bin/env bash
# Measures settings of jitterquell-stabilise on shaky sample clips with ground truth and prints
# the table that the library settings of the tool's defaults were chosen from, on the live
# zero-latency path (scripts/tune_lookahead.sh measures the look-ahead path): the least jitter
# left while a slow pan still passes through (at least 85 % of it, on every clip with a pan).
#   scripts/tune_defaults.sh [BUILD_DIR]      (default: build; builds the tools when missing)
# Clips: seeds 1 and 2, with and without a pan of 0.7 px/frame, with and without a rotational
# shake of 0.6 degrees; 480x270, 150 frames, shake of 4 px. Work files go to out/tune/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [[ ! -x "$build/tools/jitterquell-stabilise" || ! -x "$build/tools/jitterquell-sample" ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j "$(nproc)" --target jitterquell-sample jitterquell-stabilise
fi
sample="$build/tools/jitterquell-sample"
stabilise="$build/tools/jitterquell-stabilise"
work=out/tune
mkdir -p "$work"

clips=()
for seed in 1 2; do
    for pan in 0 0.7; do
        for rot in 0 0.6; do
            clip="$work/clip_s${seed}_p${pan}_r${rot}.mkv"
            if [[ ! -f "$clip" ]]; then
                "$sample" "$clip" --width 480 --height 270 --frames 150 --jitter 4 \
                    --pan "$pan" --rotation "$rot" --seed "$seed" --quiet
            fi
            clips+=("$clip")
        done
    done
done

# One row per setting: a name and the options that select it.
settings=(
    "type 0, adaptive|--type 0 --coeff 0"
    "type 0, 0.95|--type 0 --coeff 0.95"
    "type 0, 0.97|--type 0 --coeff 0.97"
    "type 1, adaptive|--type 1 --coeff 0"
    "type 1, 0.95|--type 1 --coeff 0.95"
    "type 1, 0.97|--type 1 --coeff 0.97"
    "type 2, adaptive|--type 2 --coeff 0"
    "type 2, 0.85|--type 2 --coeff 0.85"
    "type 2, 0.90|--type 2 --coeff 0.9"
    "type 2, 0.93|--type 2 --coeff 0.93"
    "type 2, 0.95|--type 2 --coeff 0.95"
    "type 2, 0.96|--type 2 --coeff 0.96"
    "type 2, 0.97|--type 2 --coeff 0.97"
    "type 2, 0.98|--type 2 --coeff 0.98"
    "type 2, 0.95, scale 2|--type 2 --coeff 0.95 --scale 2"
    "type 2, 0.95, scale 3|--type 2 --coeff 0.95 --scale 3"
    "type 2, 0.95, limit 40|--type 2 --coeff 0.95 --limit 40"
    "type 2, 0.95, limit 20|--type 2 --coeff 0.95 --limit 20"
    "type 2, 0.95, a-limit 0.05|--type 2 --coeff 0.95 --a-limit 0.05"
    "type 2, 0.95 xy, 0.97 angle|--type 2 --coeff 0.95 --a-coeff 0.97"
    "type 2, adaptive xy, 0.95 angle|--type 2 --coeff 0 --a-coeff 0.95"
)
if [[ -n "${TUNE_SETTINGS:-}" ]]; then
    IFS=';' read -r -a settings <<<"$TUNE_SETTINGS"
fi

# Pulls one number out of a report: the value at the path of keys, "nan" when there is none.
field() { # file key...
    python3 - "$@" <<'PY'
import json, sys
value = json.load(open(sys.argv[1], encoding="utf-8"))
for key in sys.argv[2:]:
    value = value.get(key) if isinstance(value, dict) else None
print("nan" if value is None else value)
PY
}

printf '| setting | jitter left (%% of input) | residual px/frame | angle left (%% of input) | least pan kept | stabilise mean us |\n'
printf '|---|---|---|---|---|---|\n'
for entry in "${settings[@]}"; do
    name=${entry%%|*}
    options=${entry#*|}
    rows=""
    for clip in "${clips[@]}"; do
        report="$work/report.json"
        # shellcheck disable=SC2086
        "$stabilise" "$clip" "$work/out.mkv" --truth "${clip%.mkv}.csv" --report "$report" \
            --quiet --lookahead 0 $options
        inxy=$(field "$report" residual_jitter input xy_px)
        outxy=$(field "$report" residual_jitter output xy_px)
        ina=$(field "$report" residual_jitter input angle_rad)
        outa=$(field "$report" residual_jitter output angle_rad)
        pan=$(field "$report" pan_pass_through)
        mean=$(field "$report" stabilise_time_us mean)
        rows+="$inxy $outxy $ina $outa $pan $mean $clip"$'\n'
    done
    printf '%s' "$rows" | awk -v name="$name" '
        NF >= 6 {
            n++; left += $2 / $1; px += $2; t += $6
            if ($7 ~ /_r0\.6/) { na++; aleft += $4 / $3 }
            if ($7 ~ /_p0\.7/ && $5 != "null") { if (minpan == "" || $5 < minpan) minpan = $5 }
        }
        END {
            printf "| %s | %.1f | %.3f | %.1f | %s | %.0f |\n", name, 100 * left / n, px / n,
                   na ? 100 * aleft / na : 0, minpan == "" ? "-" : sprintf("%.0f %%", 100 * minpan),
                   t / n
        }'
done
