#!/usr/bin/env bash
# Throughput and peak memory of velloran-convert against the ffmpeg command-line tool doing the
# same job (same encoders and settings, the same semi-transparent box drawn on every frame, or
# the same watermarks: a text in DejaVu Sans Bold 36 pt at alpha 160 without background and a
# 200 x 80 PNG logo with transparency at alpha 200, against drawtext and overlay), in the same
# run, alternating the two. Prints frames per second, peak memory and their ratios.
#
# A second part runs chains with one of the program's filters between two library filters
# against the same chains with the library's nearest filter in its place, both through
# velloran-convert.
#
# A third part ("watermarks") measures the watermark set of a job file: a text with outline and
# shadow plus a logo, both fading in, against the same conversion without watermarks (what the
# watermarks cost, in % of wall-clock and of processor time) and against the ffmpeg tool's
# drawtext + overlay doing the same, in rounds that alternate the three runs. It prints the load
# average before and after, since other work on the machine disturbs the wall-clock figures.
#
#   bench/run.sh [PAIRS] [all|convert|filters|watermarks]   (default 5 pairs, all; not run by CI)
#
# Builds a release copy of the driver in build-bench/ first (BUILD_DIR picks another folder).
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_init convert

PAIRS="${1:-5}"
PART="${2:-all}"
release_build velloran-convert
DRIVER="$(built "$BUILD/tools/velloran-convert/velloran-convert")"

CLIP="$WORK/clip.mkv"
FRAMES=500
echo "making a 20 s 1280x720 25 fps clip with sound..."
make_clip "$CLIP" 1280x720 25 20 44100 -ac 2 -c:v mpeg4 -q:v 3 -c:a pcm_s16le

# The watermarks: the logo (bench/common.sh) and a text.
LOGO="$WORK/logo.png"
make_logo "$LOGO"
FONT_FILE=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# Case: name, extension, engine options, ffmpeg options, drawing (box, marks or none).
run_case() {
    local name="$1" ext="$2" ours="$3" peer="$4" draw="$5"
    local our_box=() peer_vf=()
    if [ "$draw" = box ]; then
        our_box=(--box 100,300,200,80,FFFFFF,128)
        # 128 of 255 opacity, filled.
        peer_vf=(-vf "drawbox=x=100:y=300:w=200:h=80:color=0xFFFFFF@0.50196:t=fill")
    elif [ "$draw" = marks ]; then
        # 36 points are 48 pixels (96 per inch); alpha 160 and 200 of 255.
        our_box=(--text '100,80,"Velloran sample",DejaVu Sans:bold,36,FFFFFF,160'
                 --image "1000,600,$LOGO,200")
        peer_vf=(-i "$LOGO" -filter_complex
            "[0:v]drawtext=fontfile=$FONT_FILE:text='Velloran sample':fontsize=48:fontcolor=white@0.62745:x=100:y=80[t];[1:v]format=rgba,colorchannelmixer=aa=0.78431[l];[t][l]overlay=1000:600[v]"
            -map "[v]" -map 0:a)
    fi
    TALLY=()
    for ((i = 0; i < PAIRS; i++)); do
        tally ours "$DRIVER" "$CLIP" --out-opts "$ours" "$WORK/ours.$ext" "${our_box[@]}"
        # shellcheck disable=SC2086
        tally peer ffmpeg -nostdin -hide_banner -loglevel error -y -i "$CLIP" "${peer_vf[@]}" \
            $peer "$WORK/peer.$ext"
    done
    local our_fps peer_fps
    our_fps=$(echo "$FRAMES * $PAIRS / ${TALLY[ours.wall]}" | bc -l)
    peer_fps=$(echo "$FRAMES * $PAIRS / ${TALLY[peer.wall]}" | bc -l)
    printf "%-22s ours %7.1f fps %7d kB | peer %7.1f fps %7d kB | speed %.2f memory %.2f cpu %.2f\n" \
        "$name" "$our_fps" "${TALLY[ours.peak]}" "$peer_fps" "${TALLY[peer.peak]}" \
        "$(echo "$our_fps / $peer_fps" | bc -l)" \
        "$(echo "${TALLY[ours.peak]} / ${TALLY[peer.peak]}" | bc -l)" \
        "$(echo "${TALLY[peer.cpu]} / ${TALLY[ours.cpu]}" | bc -l)"
}

# Filter case: name, chain with a program filter, chain with the library's filter instead, and
# who runs the second chain: "driver" (velloran-convert) or "ffmpeg" (the library's "rotate" is
# out of reach in velloran's chains, where the program's "rotate" takes its name). The chains
# work on 640x360 pictures so that the filters weigh against the encoder. Besides wall-clock
# speed the row gives the ratio of processor time, which a busy machine disturbs far less.
run_filter_case() {
    local name="$1" ours="$2" peer="$3" peer_runner="$4"
    TALLY=()
    for ((i = 0; i < PAIRS; i++)); do
        tally ours "$DRIVER" "$CLIP" --out-opts " -vf \"$ours\" -c:v mpeg4 -q:v 3 -an" \
            "$WORK/ours.avi"
        if [ "$peer_runner" = driver ]; then
            tally peer "$DRIVER" "$CLIP" --out-opts " -vf \"$peer\" -c:v mpeg4 -q:v 3 -an" \
                "$WORK/peer.avi"
        else
            tally peer ffmpeg -nostdin -hide_banner -loglevel error -y -i "$CLIP" -vf "$peer" \
                -c:v mpeg4 -q:v 3 -an "$WORK/peer.avi"
        fi
    done
    local our_fps peer_fps
    our_fps=$(echo "$FRAMES * $PAIRS / ${TALLY[ours.wall]}" | bc -l)
    peer_fps=$(echo "$FRAMES * $PAIRS / ${TALLY[peer.wall]}" | bc -l)
    printf "%-26s ours %6.1f fps %6d kB | %-6s %6.1f fps %6d kB | speed %.2f cpu %.2f memory %.2f\n" \
        "$name" "$our_fps" "${TALLY[ours.peak]}" "$peer_runner" "$peer_fps" "${TALLY[peer.peak]}" \
        "$(echo "$our_fps / $peer_fps" | bc -l)" "$(echo "${TALLY[peer.cpu]} / ${TALLY[ours.cpu]}" | bc -l)" \
        "$(echo "${TALLY[ours.peak]} / ${TALLY[peer.peak]}" | bc -l)"
}

if [ "$PART" = all ] || [ "$PART" = convert ]; then
    echo "pairs per case: $PAIRS (speed = ours/peer fps, memory = ours/peer peak RSS," \
        "cpu = peer/ours processor seconds: above 1 ours is cheaper)"
    run_case "AVI mpeg4+mp3, box" avi " -c:v mpeg4 -c:a libmp3lame" "-c:v mpeg4 -c:a libmp3lame" box
    run_case "AVI mpeg4+mp3, marks" avi " -c:v mpeg4 -c:a libmp3lame" "-c:v mpeg4 -c:a libmp3lame" marks
    run_case "AVI mpeg4+mp3, none" avi " -c:v mpeg4 -c:a libmp3lame" "-c:v mpeg4 -c:a libmp3lame" none
    run_case "MP4 x264+aac, box" mp4 " -c:v libx264 -c:a aac" "-c:v libx264 -c:a aac" box
    run_case "MP4 x264+aac, marks" mp4 " -c:v libx264 -c:a aac" "-c:v libx264 -c:a aac" marks
    run_case "MP4 x264+aac, none" mp4 " -c:v libx264 -c:a aac" "-c:v libx264 -c:a aac" none
fi

# Watermarks case: codec options (ours and the peer's are the same text), output extension.
# Ours: the job file; the peer: drawtext with border and shadow and an alpha ramp, and overlay of
# the logo faded in. 36 points are 48 pixels; outline and shadow 3 pixels (6 % of the 50-pixel
# line); text at alpha 160, logo at 200, both fading in over the first second.
run_watermarks_case() {
    local name="$1" codec="$2" ext="$3"
    local job="$WORK/marks.json"
    cat >"$job" <<JSON
{"velloran": 1, "items": [
  {"type": "text", "text": "Velloran sample", "font": "DejaVu Sans", "sizePt": 36, "bold": true,
   "color": "#FFFFFF", "outline": {"color": "#000000", "width": 6},
   "shadow": {"color": "#000000", "dx": 6, "dy": 6}, "opacity": 160, "x": 100, "y": 80,
   "fadeIn": 1},
  {"type": "image", "file": "$LOGO", "opacity": 200, "x": 1000, "y": 600, "fadeIn": 1}
]}
JSON
    local peer_graph="[0:v]drawtext=fontfile=$FONT_FILE:text='Velloran sample':fontsize=48:fontcolor=white:borderw=3:bordercolor=black:shadowx=3:shadowy=3:shadowcolor=black:alpha='0.62745*min(t\,1)':x=100:y=80[t];[1:v]format=rgba,colorchannelmixer=aa=0.78431,fade=in:st=0:d=1:alpha=1[l];[t][l]overlay=1000:600[v]"
    TALLY=()
    for ((i = 0; i < PAIRS; i++)); do
        tally none "$DRIVER" "$CLIP" --out-opts " $codec" "$WORK/none.$ext"
        tally ours "$DRIVER" "$CLIP" --job "$job" --out-opts " $codec" "$WORK/ours.$ext"
        # shellcheck disable=SC2086
        tally peer ffmpeg -nostdin -hide_banner -loglevel error -y -i "$CLIP" -loop 1 -i "$LOGO" \
            -filter_complex "$peer_graph" -map "[v]" -map 0:a -shortest $codec "$WORK/peer.$ext"
    done
    local none_t=${TALLY[none.wall]} none_c=${TALLY[none.cpu]} ours_t=${TALLY[ours.wall]}
    local ours_c=${TALLY[ours.cpu]} peer_t=${TALLY[peer.wall]} peer_c=${TALLY[peer.cpu]}
    printf "%-22s none %6.1f fps | marks %6.1f fps | peer %6.1f fps | cost %+.1f %% wall %+.1f %% cpu | speed %.2f cpu %.2f\n" \
        "$name" "$(echo "$FRAMES * $PAIRS / $none_t" | bc -l)" \
        "$(echo "$FRAMES * $PAIRS / $ours_t" | bc -l)" "$(echo "$FRAMES * $PAIRS / $peer_t" | bc -l)" \
        "$(echo "($ours_t / $none_t - 1) * 100" | bc -l)" "$(echo "($ours_c / $none_c - 1) * 100" | bc -l)" \
        "$(echo "$peer_t / $ours_t" | bc -l)" "$(echo "$peer_c / $ours_c" | bc -l)"
}

if [ "$PART" = all ] || [ "$PART" = watermarks ]; then
    echo "load average: $(load)"
    echo "rounds: $PAIRS, each: without watermarks, with the job's watermarks, the ffmpeg tool's" \
        "drawtext + overlay (cost = marks/none - 1; speed = peer/ours time, cpu = peer/ours" \
        "processor seconds: above 1 ours is faster)"
    run_watermarks_case "AVI mpeg4+mp3" "-c:v mpeg4 -c:a libmp3lame" avi
    run_watermarks_case "MP4 x264+aac" "-c:v libx264 -c:a aac" mp4
    echo "load average: $(load)"
fi

if [ "$PART" = all ] || [ "$PART" = filters ]; then
    echo "pairs per case: $PAIRS; mpeg4 without sound, chain \"scale=640:360,FILTER,hflip\"" \
        "(speed = ours/peer fps, cpu = peer/ours processor seconds: above 1 ours is cheaper)"
    run_filter_case "nativeeq vs eq" "scale=640:360,nativeeq=20:10,hflip" \
        "scale=640:360,eq=brightness=0.2:contrast=1.1,hflip" driver
    run_filter_case "nativehue vs hue" "scale=640:360,nativehue=30:20,hflip" \
        "scale=640:360,hue=h=54:s=1.2,hflip" driver
    # Library rotate in radians, nearest sample like ours, sized to hold the turned picture.
    run_filter_case "rotate vs rotate (ffmpeg)" "scale=640:360,rotate=30,hflip" \
        "scale=640:360,rotate=a=PI/6:ow=rotw(PI/6):oh=roth(PI/6):bilinear=0,hflip" ffmpeg
    # What the two drivers differ by without any rotation, to read the row above against.
    run_filter_case "no filter vs no filter" "scale=640:360,hflip" "scale=640:360,hflip" ffmpeg
fi
