#!/usr/bin/env bash
# Wall time of velloran-convert's batch against a shell loop running the ffmpeg tool over the
# same files: 24 clips of 4 s at 640 x 360 and 4 clips of 20 s at 1920 x 1080, each with sound,
# every one getting a text anchored at the bottom right (5 % of the picture's height, outlined)
# and a logo at the top left (12 % of the width), to MP4. The loop runs drawtext + overlay with
# the encoder options velloran-convert builds for each file (printed by --verbose: the same
# codecs, libx264 and aac, and the same bit rates). The runs alternate: each round runs the loop
# and the batch at --jobs 1, 2 and 3. Prints each run, the medians and the ratios
# (batch / loop: below 1 the batch is faster), and the load average before and after, since the
# figures mean little on a machine busy with other work.
#
#   bench/batch.sh [ROUNDS]   (default 3; not run by CI)
#
# Builds a release copy of the driver in build-bench/ (BUILD_DIR picks another build folder).
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_init batch

ROUNDS="${1:-3}"
release_build velloran-convert
DRIVER="$(built "$BUILD/tools/velloran-convert/velloran-convert")"

echo "making 24 clips of 4 s at 640x360 and 4 of 20 s at 1920x1080, with sound..."
mkdir -p "$WORK/in"
input_clip() {
    make_clip "$WORK/in/$1.mp4" "$2" 25 "$3" 48000 -c:v libx264 -preset veryfast -crf 20 \
        -pix_fmt yuv420p -c:a aac -b:a 128k
}
for i in $(seq -w 1 24); do input_clip "small_$i" 640x360 4; done
for i in 1 2 3 4; do input_clip "large_$i" 1920x1080 20; done

# The logo (bench/common.sh).
LOGO="$WORK/logo.png"
make_logo "$LOGO"
FONT_FILE=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
cat >"$WORK/job.json" <<JSON
{"velloran": 1, "items": [
  {"type": "text", "text": "Velloran sample", "font": "DejaVu Sans", "size": 5,
   "color": "#FFFFFF", "outline": {"color": "#000000", "width": 6},
   "anchor": "bottom-right", "margin": [3, 3]},
  {"type": "image", "file": "$LOGO", "anchor": "top-left", "margin": [2, 2], "width": 12}
], "output": {"format": "MP4"}}
JSON

# The encoder options velloran-convert builds for each kind of clip, for the loop.
options_for() {
    "$DRIVER" "$WORK/in/$1.mp4" --format MP4 --verbose "$WORK/probe.mp4" 2>/dev/null |
        sed -n 's/^options: *//p'
    rm -f "$WORK/probe.mp4"
}
SMALL_OPTIONS="$(options_for small_01)"
LARGE_OPTIONS="$(options_for large_1)"
echo "encoder options: 640x360: $SMALL_OPTIONS | 1920x1080: $LARGE_OPTIONS"

# The loop's filter for a picture of width x height: the text's line 5 % of the height, its
# outline 6 % of that, 3 % margins; the logo 12 % of the width at 2 % margins.
peer_graph() {
    local w="$1" h="$2"
    local size=$((h * 5 / 100)) border=$((h * 5 * 6 / 10000 + 1)) logo_w=$((w * 12 / 100))
    echo "[0:v]drawtext=fontfile=$FONT_FILE:text='Velloran sample':fontsize=$size:fontcolor=white:borderw=$border:bordercolor=black:x=w-tw-w*0.03:y=h-th-h*0.03[t];[1:v]scale=$logo_w:-1[l];[t][l]overlay=W*0.02:H*0.02[v]"
}
SMALL_GRAPH="$(peer_graph 640 360)"
LARGE_GRAPH="$(peer_graph 1920 1080)"

run_loop() {
    rm -rf "$WORK/loop" && mkdir -p "$WORK/loop"
    local f name graph options
    for f in "$WORK"/in/*.mp4; do
        name="$(basename "$f" .mp4)"
        if [[ "$name" == small_* ]]; then
            graph="$SMALL_GRAPH" options="$SMALL_OPTIONS"
        else
            graph="$LARGE_GRAPH" options="$LARGE_OPTIONS"
        fi
        # shellcheck disable=SC2086
        ffmpeg -nostdin -hide_banner -loglevel error -y -i "$f" -i "$LOGO" \
            -filter_complex "$graph" -map "[v]" -map 0:a -c:v libx264 -c:a aac $options \
            "$WORK/loop/${name}_wm.mp4"
    done
}

run_batch() {
    rm -rf "$WORK/batch" && mkdir -p "$WORK/batch"
    "$DRIVER" --job "$WORK/job.json" --out-dir "$WORK/batch" --jobs "$1" "$WORK/in" \
        >/dev/null 2>"$WORK/batch.log" || {
        echo "batch failed:" >&2
        tail -20 "$WORK/batch.log" >&2
        exit 1
    }
}

# Wall time, and processor time (user + system of every process the run waited for), which
# other work on the machine disturbs far less.
# `times` must run in this shell (not in a command substitution) to see its children.
children_cpu() {
    times >"$WORK/times.txt"
    tail -1 "$WORK/times.txt" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, a, "m");
        sub("s", "", a[2]); t += a[1] * 60 + a[2] } printf "%.2f", t }'
}
declare -A TIMES CPUS
timed() {
    local key="$1"
    shift
    local t0 c0 t c
    t0=$(date +%s.%N)
    children_cpu >"$WORK/cpu0.txt"
    "$@"
    t=$(echo "$(date +%s.%N) - $t0" | bc -l)
    children_cpu >"$WORK/cpu1.txt"
    c=$(echo "$(cat "$WORK/cpu1.txt") - $(cat "$WORK/cpu0.txt")" | bc -l)
    TIMES[$key]="${TIMES[$key]:-} $t"
    CPUS[$key]="${CPUS[$key]:-} $c"
    printf "  %-8s %7.1f s wall %7.1f s processor   (load %s)\n" "$key" "$t" "$c" \
        "$(cut -d' ' -f1 /proc/loadavg)"
}

echo "cores: $(nproc); load average before: $(load)"
for ((r = 1; r <= ROUNDS; r++)); do
    echo "round $r of $ROUNDS:"
    timed loop run_loop
    timed jobs1 run_batch 1
    timed jobs2 run_batch 2
    timed jobs3 run_batch 3
done
echo "load average after: $(load)"

LOOP=$(echo "${TIMES[loop]}" | median)
LOOP_CPU=$(echo "${CPUS[loop]}" | median)
printf "medians: loop %.1f s wall, %.1f s processor\n" "$LOOP" "$LOOP_CPU"
for j in 1 2 3; do
    T=$(echo "${TIMES[jobs$j]}" | median)
    C=$(echo "${CPUS[jobs$j]}" | median)
    printf "  --jobs %d: %7.1f s wall (batch/loop %.2f), %7.1f s processor (batch/loop %.2f)\n" \
        "$j" "$T" "$(echo "$T / $LOOP" | bc -l)" "$C" "$(echo "$C / $LOOP_CPU" | bc -l)"
done
