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

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ROUNDS="${1:-3}"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
WORK="$(mktemp -d /tmp/velloran-batch-bench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELLORAN_BUILD_TESTS=OFF \
        -DVELLORAN_BUILD_APP=OFF >/dev/null
fi
cmake --build "$BUILD" -j2 --target velloran-convert >/dev/null
DRIVER="$BUILD/tools/velloran-convert/velloran-convert"

echo "making 24 clips of 4 s at 640x360 and 4 of 20 s at 1920x1080, with sound..."
mkdir -p "$WORK/in"
make_clip() {
    local name="$1" size="$2" seconds="$3"
    ffmpeg -nostdin -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=$size:rate=25:d=$seconds" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000:d=$seconds" \
        -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 128k \
        "$WORK/in/$name.mp4"
}
for i in $(seq -w 1 24); do make_clip "small_$i" 640x360 4; done
for i in 1 2 3 4; do make_clip "large_$i" 1920x1080 20; done

# The logo: 200 x 80, an orange disc and a blue bar on a transparent ground.
LOGO="$WORK/logo.png"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i "color=c=black@0.0:s=200x80,format=rgba,geq=r='if(lt(hypot(X-40,Y-40),32),240,30)':g='if(lt(hypot(X-40,Y-40),32),140,90)':b='if(lt(hypot(X-40,Y-40),32),20,200)':a='if(lt(hypot(X-40,Y-40),32)+between(X,80,190)*between(Y,28,52),255,0)'" \
    -frames:v 1 "$LOGO"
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

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo "cores: $(nproc); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= ROUNDS; r++)); do
    echo "round $r of $ROUNDS:"
    timed loop run_loop
    timed jobs1 run_batch 1
    timed jobs2 run_batch 2
    timed jobs3 run_batch 3
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

LOOP=$(echo "${TIMES[loop]}" | median)
LOOP_CPU=$(echo "${CPUS[loop]}" | median)
printf "medians: loop %.1f s wall, %.1f s processor\n" "$LOOP" "$LOOP_CPU"
for j in 1 2 3; do
    T=$(echo "${TIMES[jobs$j]}" | median)
    C=$(echo "${CPUS[jobs$j]}" | median)
    printf "  --jobs %d: %7.1f s wall (batch/loop %.2f), %7.1f s processor (batch/loop %.2f)\n" \
        "$j" "$T" "$(echo "$T / $LOOP" | bc -l)" "$C" "$(echo "$C / $LOOP_CPU" | bc -l)"
done
