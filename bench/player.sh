#!/usr/bin/env bash
# CPU cost of the preview player against the decode-only limit, in the same run, alternating.
#
#   bench/player.sh [PAIRS]      (default 3 rounds; not run by CI)
#
# Plays a 20 s 1920x1080 30 fps H.264 clip with AAC sound in real time to its end with
# velloran-play (SDL_VIDEODRIVER=dummy, the paced disk audio driver), with the picture hook off
# and on, and decodes the same clip with the ffmpeg tool to "-f null" with the same thread
# count (the limit: decoding alone, no display, as fast as it can). Prints CPU seconds per
# second of media for each, their ratios, peak memory, late and early drops, and the player's
# breakdown by thread and stage (the "play" thread's upload and rendering: without a GPU the
# conversion of each picture into the window's surface, then filling the bars and updating it).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PAIRS="${1:-3}"
BUILD="$ROOT/build-bench"
WORK="$(mktemp -d /tmp/velloran-bench-play-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELLORAN_BUILD_TESTS=OFF \
    -DVELLORAN_BUILD_APP=OFF >/dev/null
cmake --build "$BUILD" -j2 --target velloran-play >/dev/null
PLAY="$BUILD/tools/velloran-play/velloran-play"

CLIP="$WORK/clip.mp4"
SECONDS_OF_MEDIA=20
echo "making a 20 s 1920x1080 30 fps H.264 clip with AAC sound..."
ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=30:d=$SECONDS_OF_MEDIA" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:d=$SECONDS_OF_MEDIA" \
    -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k "$CLIP"

# The player's decoder uses "threads=auto"; the ffmpeg tool's "-threads 0" is the same choice.
THREADS=0

export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null

# One timed run: "user+sys seconds, wall seconds, peak kB"; the command's output in $WORK/out.txt.
measure() {
    local log="$WORK/time.txt"
    if ! /usr/bin/time -f "%U %S %e %M" -o "$log" "$@" >"$WORK/out.txt" 2>&1; then
        echo "command failed: $*" >&2
        tail -5 "$WORK/out.txt" >&2
        exit 1
    fi
    awk '{printf "%.3f %.3f %d\n", $1 + $2, $3, $4}' "$log"
}

declare -A CPU PEAK LATE EARLY BARE
add() { CPU[$1]="${CPU[$1]:-} $2"; PEAK[$1]="${PEAK[$1]:-} $3"; }

for ((i = 1; i <= PAIRS; i++)); do
    echo "round $i of $PAIRS"
    read -r cpu wall peak < <(measure ffmpeg -nostdin -hide_banner -loglevel error \
        -threads "$THREADS" -i "$CLIP" -f null -)
    add decode "$cpu" "$peak"
    for hook in off on; do
        args=("$CLIP" --stats)
        [ "$hook" = on ] && args+=(--video-hook)
        read -r cpu wall peak < <(measure "$PLAY" "${args[@]}")
        add "hook-$hook" "$cpu" "$peak"
        line="$(grep '^pictures shown' "$WORK/out.txt")"
        LATE[$hook]="${LATE[$hook]:-} $(echo "$line" | sed -E 's/.*late ([0-9]+).*/\1/')"
        EARLY[$hook]="${EARLY[$hook]:-} $(echo "$line" | sed -E 's/.*early ([0-9]+).*/\1/')"
        echo "  hook $hook: $cpu s CPU, $wall s wall; $line"
        grep '^cpu ' "$WORK/out.txt" | sed 's/^/    /'
        # The same run without the display's share (texture upload and rendering, which are
        # SDL's software renderer here).
        shown="$(grep '^cpu stage' "$WORK/out.txt" |
            sed -E 's/.*upload ([0-9.]+) render ([0-9.]+).*/\1 \2/')"
        BARE[$hook]="${BARE[$hook]:-} $(echo "$cpu $shown" | awk '{printf "%.3f", $1 - $2 - $3}')"
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
dec="$(echo "${CPU[decode]}" | median)"
echo
echo "CPU seconds per second of media (median of $PAIRS):"
printf "  decode-only limit (ffmpeg -threads %s, automatic, -f null): %.4f\n" "$THREADS" \
    "$(echo "$dec / $SECONDS_OF_MEDIA" | bc -l)"
for hook in off on; do
    c="$(echo "${CPU[hook-$hook]}" | median)"
    limit=1.3
    [ "$hook" = on ] && limit=2.0
    printf "  player, hook %-3s: %.4f  ratio %.2f (target <= %s)  late drops:%s  early drops:%s\n" \
        "$hook" "$(echo "$c / $SECONDS_OF_MEDIA" | bc -l)" "$(echo "$c / $dec" | bc -l)" "$limit" \
        "${LATE[$hook]}" "${EARLY[$hook]}"
    b="$(echo "${BARE[$hook]}" | median)"
    printf "    without the display (upload, render): %.4f  ratio %.2f\n" \
        "$(echo "$b / $SECONDS_OF_MEDIA" | bc -l)" "$(echo "$b / $dec" | bc -l)"
done
echo "peak memory (kB, median): decode $(echo "${PEAK[decode]}" | median)," \
    "player hook off $(echo "${PEAK[hook-off]}" | median), hook on $(echo "${PEAK[hook-on]}" | median)"
