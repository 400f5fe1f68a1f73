#!/usr/bin/env bash
# Measures the look-ahead smoothing and the crop of jitterquell-stabilise beside the live
# zero-latency path on sample clips with ground truth, and prints the README's table.
#   scripts/tune_lookahead.sh [BUILD_DIR]      (default: build; builds the tools when missing)
#   scripts/tune_lookahead.sh --library [BUILD_DIR]
#       the library's own look-ahead smoothing and crop plans on the same clips instead
#       (bench/lookahead_table.cpp: each clip measured once, every setting on its path)
# Clips, 480x270, 150 frames, seeds 1 and 2: 4 px quick shake with 0.6 degrees of rotational
# shake, without and with a pan of 0.7 px/frame; a 4 px hand-held sway without and with the pan.
# Work files go to out/tune/.
set -euo pipefail
cd "$(dirname "$0")/.."

library=0
if [[ "${1:-}" == "--library" ]]; then
    library=1
    shift
fi
build=${1:-build}
if [[ ! -x "$build/tools/jitterquell-stabilise" || ! -x "$build/tools/jitterquell-sample" ]]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j 2 --target jitterquell-sample jitterquell-stabilise
fi
sample="$build/tools/jitterquell-sample"
stabilise="$build/tools/jitterquell-stabilise"
work=out/tune
mkdir -p "$work"

clips=()
for seed in 1 2; do
    for shake in quick handheld; do
        for pan in 0 0.7; do
            clip="$work/ahead_s${seed}_${shake}_p${pan}.mkv"
            if [[ ! -f "$clip" ]]; then
                "$sample" "$clip" --width 480 --height 270 --frames 150 --jitter 4 \
                    --rotation 0.6 --shake "$shake" --pan "$pan" --seed "$seed" --quiet
            fi
            clips+=("$clip")
        done
    done
done

if ((library)); then
    if [[ ! -x "$build/bench/jitterquell-lookahead-table" ]]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$build" -j 2 --target jitterquell-lookahead-table
    fi
    "$build/bench/jitterquell-lookahead-table" "${clips[@]}"
    exit 0
fi

settings=(
    "live (zero latency)|--lookahead 0"
    "look-ahead 15|--lookahead 15"
    "look-ahead 30|--lookahead 30"
    "look-ahead 60|--lookahead 60"
    "look-ahead all|--lookahead all"
    "look-ahead all, strong|--lookahead all --smoothing strong"
    "look-ahead all, crop adaptive|--lookahead all --crop adaptive"
    "look-ahead all, crop fixed|--lookahead all --crop fixed"
    "live, crop fixed|--lookahead 0 --crop fixed"
)
if [[ -n "${TUNE_SETTINGS:-}" ]]; then
    IFS=';' read -r -a settings <<<"$TUNE_SETTINGS"
fi

field() { # file key...
    local file=$1
    shift
    awk -v keys="$*" '
        { t = t $0 }
        END {
            n = split(keys, k, " ")
            for (i = 1; i <= n; i++) {
                j = index(t, "\"" k[i] "\":"); if (j == 0) { print "nan"; exit }
                t = substr(t, j + length(k[i]) + 3)
            }
            sub(/^ */, "", t); sub(/[,}].*/, "", t); print t
        }' "$file"
}

printf '| setting | jitter left, quick shake (%%) | jitter left, quick shake + pan (%%) | jitter left, hand-held (%%) | least pan kept | angle left (%%) | zoom (largest) | uncovered pixels |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for entry in "${settings[@]}"; do
    name=${entry%%|*}
    options=${entry#*|}
    rows=""
    for clip in "${clips[@]}"; do
        report="$work/report.json"
        # shellcheck disable=SC2086
        "$stabilise" "$clip" "$work/out.mkv" --truth "${clip%.mkv}.csv" --report "$report" \
            --quiet $options
        rows+="$(field "$report" residual_jitter input xy_px) $(field "$report" residual_jitter output xy_px)"
        rows+=" $(field "$report" residual_jitter input angle_rad) $(field "$report" residual_jitter output angle_rad)"
        rows+=" $(field "$report" pan_pass_through) $(field "$report" zoom max) $(field "$report" uncovered_pixels) $clip"$'\n'
    done
    printf '%s' "$rows" | awk -v name="$name" '
        NF >= 8 {
            left = $2 / $1; aleft = $4 / $3
            if ($8 ~ /quick_p0\.mkv/) { q += left; nq++ } else if ($8 ~ /quick_p0.7/) { qp += left; nqp++ }
            else { h += left; nh++ }
            a += aleft; na++
            if ($8 ~ /_p0\.7/ && $5 != "null") { if (minpan == "" || $5 < minpan) minpan = $5 }
            if ($6 > zoom) zoom = $6
            if ($7 != "null") { unc += $7; nunc++ }
        }
        END {
            printf "| %s | %.1f | %.1f | %.1f | %s | %.1f | %.3f | %s |\n", name, 100 * q / nq,
                   100 * qp / nqp, 100 * h / nh, minpan == "" ? "-" : sprintf("%.0f %%", 100 * minpan),
                   100 * a / na, zoom, nunc ? sprintf("%d", unc) : "-"
        }'
done
