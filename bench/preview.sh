#!/usr/bin/env bash
# The preview in the real main window: pictures shown per second, and a main thread blocked
# for 2 s in the middle of playback (not run by CI).
#
#   bench/preview.sh [ROUNDS]     (default 1)
#
# Builds a release copy of the preview tests in build-bench-preview/, makes a 10 s 1920x1080
# 30 fps H.264 clip with AAC sound, and plays it through the main window under Xvfb with Qt on
# X11 (the view draws the pictures the player's hook hands it; the player draws none itself)
# and SDL's disk sound driver, which paces playback like a sound card. Each round plays the
# clip twice: once through, and once with the main thread blocked for 2 s at 4 s. Prints the
# figures and judges them: at least 29.5 pictures painted per second and no picture dropped
# late by the player in the first run; during the block no picture waits beyond the one slot;
# afterwards the pictures are in step with the clock the sound follows (within 100 ms).
# The machine's load is printed with each round: on a loaded machine the figures drop.
set -euo pipefail
source "$(dirname "$0")/common.sh"
BUILD_DIR="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build-bench-preview}"
bench_init preview

ROUNDS="${1:-1}"
release_build preview_tests -DVELLORAN_BUILD_TESTS=ON -DVELLORAN_BUILD_APP=ON
TESTS="$(built "$BUILD/tests/app/preview_tests")"

CLIP="$WORK/clip.mp4"
echo "making a 10 s 1920x1080 30 fps H.264 clip with AAC sound..."
make_clip "$CLIP" 1920x1080 30 10 48000 -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -c:a aac -b:a 128k

status=0
for ((i = 1; i <= ROUNDS; i++)); do
    echo "round $i of $ROUNDS (load: $(load))"
    out="$WORK/out.txt"
    if ! env -u SDL_VIDEODRIVER QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=disk \
        SDL_DISKAUDIOFILE=/dev/null VELLORAN_PREVIEW_CLIP="$CLIP" ASAN_OPTIONS=detect_leaks=0 \
        xvfb-run -a -s "-screen 0 1920x1200x24" "$TESTS" --gtest_also_run_disabled_tests \
        --gtest_filter='PreviewMeasure.*' >"$out" 2>&1; then
        echo "the measurement failed:" >&2
        tail -30 "$out" >&2
        exit 1
    fi
    grep -E '^(preview window|run 1|block|after the block):' "$out" | sed 's/^/  /'

    fps="$(sed -nE 's/^run 1: .* = ([0-9.]+) per second.*/\1/p' "$out")"
    late="$(sed -nE 's/^run 1: .*dropped early ([0-9]+), late ([0-9]+)\).*/\2/p' "$out")"
    waiting="$(sed -nE 's/^block: .*waiting at most 1 \(wake-ups pending at most ([0-9]+)\).*/\1/p' "$out")"
    off="$(sed -nE 's/^after the block: first picture .*off by ([-+0-9]+) ms.*\(([-+0-9]+) ms\).*/\1 \2/p' "$out")"
    read -r first_off drift <<<"$off"
    verdict() { if [ "$1" = 1 ]; then echo "ok"; else status=1; echo "NOT MET"; fi; }
    echo "  pictures per second: $fps (at least 29.5): $(verdict "$(echo "$fps >= 29.5" | bc -l)")"
    echo "  pictures dropped late by the player: $late (none): $(verdict "$([ "$late" = 0 ] && echo 1 || echo 0)")"
    echo "  pictures waiting during the block: at most $waiting (at most 1): $(verdict "$([ "$waiting" = 1 ] && echo 1 || echo 0)")"
    abs() { echo "${1#[-+]}"; }
    echo "  in step after the block: first picture ${first_off} ms, steady ${drift} ms (within 100 ms): $(verdict "$([ "$(abs "$first_off")" -le 100 ] && [ "$(abs "$drift")" -le 100 ] && echo 1 || echo 0)")"
done
exit $status
