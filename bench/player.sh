#!/usr/bin/env bash
# CPU cost of the preview player, in the same run as its peers, alternating (not run by CI).
#
#   bench/player.sh [ROUNDS]      (default 3 rounds)
#
# Plays a 20 s 1920x1080 30 fps H.264 clip with AAC sound in real time to its end, two ways:
#
# 1. Headless (SDL_VIDEODRIVER=dummy, the paced disk sound driver), with the picture hook off
#    and on, against the ffmpeg tool only decoding the clip to "-f null" with the same thread
#    count (the limit: decoding alone, no display, as fast as it can).
# 2. In a real window: velloran-play's own X11 window under Xvfb (no GPU; Mesa present, so SDL
#    would pick OpenGL on the llvmpipe software rasteriser), against mpv with its plain X11
#    output (`--vo=x11`: swscale into an XShm image; Debian's mpv, installed here when missing
#    and used only as a peer). Targets: at most 3 late pictures in 600, processor time at most
#    1.0 x mpv's. The display number is below 10: mpv takes :10 and above for a remote
#    display and would then do without shared memory.
#
# Prints CPU seconds per second of media for each, their ratios, late and early drops, peak
# memory, and the player's breakdown by thread and stage ("upload": converting each picture
# into the window's surface or uploading it to a texture; "render": the bars and presenting),
# with the machine's load before each round: the figures are worth what the load allows.
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_init play

ROUNDS="${1:-3}"
XVFB_PID=""
bench_on_exit '[ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null'

release_build velloran-play
PLAY="$(built "$BUILD/tools/velloran-play/velloran-play")"

if ! command -v mpv >/dev/null; then
    echo "installing mpv (the peer of the window case)..."
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get install -y --no-install-recommends mpv >/dev/null
fi

CLIP="$WORK/clip.mp4"
SECONDS_OF_MEDIA=20
PICTURES=$((SECONDS_OF_MEDIA * 30))
echo "making a 20 s 1920x1080 30 fps H.264 clip with AAC sound..."
make_clip "$CLIP" 1920x1080 30 "$SECONDS_OF_MEDIA" 48000 -ac 2 -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p -c:a aac -b:a 128k

# The player's decoder uses "threads=auto"; the ffmpeg tool's "-threads 0" is the same choice.
THREADS=0

declare -A CPU PEAK LATE EARLY BARE
add() { CPU[$1]="${CPU[$1]:-} $2"; PEAK[$1]="${PEAK[$1]:-} $3"; }
per_second() { echo "$1 / $SECONDS_OF_MEDIA" | bc -l; }

# The player's figures from its --stats output: "shown dropped early late" and the breakdown.
player_figures() {
    local line
    line="$(grep '^pictures shown' "$WORK/out.txt")"
    echo "$line" | sed -E 's/pictures shown ([0-9]+) dropped ([0-9]+) \(early ([0-9]+), late ([0-9]+)\)/\1 \2 \3 \4/'
}
breakdown() {
    grep -E '^cpu |^display ' "$WORK/out.txt" | sed 's/^/    /'
}

echo
echo "== 1. headless: the player against decoding alone =="
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null
for ((i = 1; i <= ROUNDS; i++)); do
    echo "round $i of $ROUNDS (load: $(load))"
    read -r wall peak cpu < <(measure ffmpeg -nostdin -hide_banner -loglevel error \
        -threads "$THREADS" -i "$CLIP" -f null -)
    add decode "$cpu" "$peak"
    echo "  ffmpeg decoding only: $cpu s CPU, $wall s wall"
    for hook in off on; do
        args=("$CLIP" --stats)
        [ "$hook" = on ] && args+=(--video-hook)
        read -r wall peak cpu < <(measure env SDL_VIDEODRIVER=dummy "$PLAY" "${args[@]}")
        add "hook-$hook" "$cpu" "$peak"
        read -r shown dropped early late < <(player_figures)
        LATE[$hook]="${LATE[$hook]:-} $late"
        EARLY[$hook]="${EARLY[$hook]:-} $early"
        echo "  velloran-play, hook $hook: $cpu s CPU, $wall s wall; shown $shown, dropped" \
            "$dropped (early $early, late $late)"
        breakdown
        # The same run without the display's share (upload and rendering).
        shown="$(grep '^cpu stage' "$WORK/out.txt" |
            sed -E 's/.*upload ([0-9.]+) render ([0-9.]+).*/\1 \2/')"
        BARE[$hook]="${BARE[$hook]:-} $(echo "$cpu $shown" | awk '{printf "%.3f", $1 - $2 - $3}')"
    done
done

echo
echo "== 2. a real window under Xvfb (no GPU): the player against mpv --vo=x11 =="
DISPLAY_NUMBER=""
for n in 1 2 3 4 5 6 7 8 9; do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
        DISPLAY_NUMBER=$n
        break
    fi
done
if [ -z "$DISPLAY_NUMBER" ]; then
    echo "no free X display number below 10" >&2
    exit 1
fi
Xvfb ":$DISPLAY_NUMBER" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUMBER"
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$DISPLAY_NUMBER" ] && break
    sleep 0.1
done
echo "Xvfb on $DISPLAY"
run_mpv() {
    read -r wall peak cpu < <(measure mpv --no-config --vo=x11 --ao=null --hwdec=no \
        --term-status-msg='drops ${frame-drop-count} ${decoder-frame-drop-count}' "$CLIP")
    add mpv "$cpu" "$peak"
    local drops
    drops="$(tr '\r' '\n' <"$WORK/out.txt" | grep -o 'drops [0-9]* [0-9]*' | tail -1)"
    read -r _ vo dec <<<"$drops"
    LATE[mpv]="${LATE[mpv]:-} $((vo + dec))"
    echo "  mpv --vo=x11: $cpu s CPU, $wall s wall; dropped $((vo + dec)) (output $vo," \
        "decoder $dec)"
}
run_play() {
    read -r wall peak cpu < <(measure env SDL_VIDEODRIVER=x11 "$PLAY" "$CLIP" --stats)
    add window "$cpu" "$peak"
    read -r shown dropped early late < <(player_figures)
    LATE[window]="${LATE[window]:-} $dropped"
    echo "  velloran-play: $cpu s CPU, $wall s wall; shown $shown, dropped $dropped (early" \
        "$early, late $late)"
    breakdown
}
for ((i = 1; i <= ROUNDS; i++)); do
    echo "round $i of $ROUNDS (load: $(load))"
    # Alternating which goes first, so that neither always meets the other's after-effects.
    if ((i % 2)); then
        run_play
        run_mpv
    else
        run_mpv
        run_play
    fi
done

echo
echo "CPU seconds per second of media (median of $ROUNDS rounds):"
dec="$(echo "${CPU[decode]}" | median)"
printf "  decode-only limit (ffmpeg -threads %s, automatic, -f null): %.4f\n" "$THREADS" \
    "$(per_second "$dec")"
for hook in off on; do
    c="$(echo "${CPU[hook-$hook]}" | median)"
    limit=1.3
    [ "$hook" = on ] && limit=2.0
    printf "  headless player, hook %-3s: %.4f  ratio %.2f (target <= %s)  late drops:%s  early drops:%s\n" \
        "$hook" "$(per_second "$c")" "$(echo "$c / $dec" | bc -l)" "$limit" "${LATE[$hook]}" \
        "${EARLY[$hook]}"
    b="$(echo "${BARE[$hook]}" | median)"
    printf "    without the display (upload, render): %.4f  ratio %.2f\n" "$(per_second "$b")" \
        "$(echo "$b / $dec" | bc -l)"
done
m="$(echo "${CPU[mpv]}" | median)"
w="$(echo "${CPU[window]}" | median)"
printf "  window: mpv --vo=x11 %.4f, velloran-play %.4f  ratio %.2f (target <= 1.0)\n" \
    "$(per_second "$m")" "$(per_second "$w")" "$(echo "$w / $m" | bc -l)"
echo "  window: pictures dropped per run of $PICTURES (target <= 3): velloran-play:${LATE[window]};" \
    "mpv:${LATE[mpv]}"
echo "peak memory (kB, median): decode $(echo "${PEAK[decode]}" | median)," \
    "player hook off $(echo "${PEAK[hook-off]}" | median), hook on $(echo "${PEAK[hook-on]}" | median)," \
    "window $(echo "${PEAK[window]}" | median), mpv $(echo "${PEAK[mpv]}" | median)"
echo "load after: $(load)"
