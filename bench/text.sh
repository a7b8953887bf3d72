#!/usr/bin/env bash
# Time and peak memory of preparing a text watermark, by length and size: velloran-convert
# converting one small frame with the text, against the ffmpeg tool's drawtext drawing the same
# text on the same frame, in the same run. Doubling the length should about double the time
# (the text is drawn glyph by glyph); texts larger than any frame are refused at once.
#
#   bench/text.sh          (not run by CI; builds a release velloran-convert in build-bench/)
set -euo pipefail
source "$(dirname "$0")/common.sh"
bench_init text

release_build velloran-convert
DRIVER="$(built "$BUILD/tools/velloran-convert/velloran-convert")"
FONT_FILE=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

CLIP="$WORK/frame.mkv"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "color=c=gray:s=320x240:r=1:d=1" \
    -c:v ffv1 "$CLIP"

echo "load average: $(load)"
printf "%-24s %10s %10s %8s | %10s %10s\n" "text" "ours s" "ours kB" "status" "peer s" "peer kB"
for row in "48 200" "48 400" "49 200" "49 400" "100 100" "100 200" "300 20" "300 40" \
    "1000 4" "1000 8" "49 2000" "100 5000"; do
    read -r pt n <<<"$row"
    text="$(head -c "$n" /dev/zero | tr '\0' 'W')"
    px=$(((pt * 96 + 36) / 72))
    read -r t m _ s < <(measure_status "$DRIVER" "$CLIP" --out-opts " -c:v ffv1" "$WORK/ours.mkv" \
        --text "0,0,\"$text\",DejaVu Sans,$pt,FFFFFF")
    read -r pt_s pm _ _ < <(measure_status timeout 300 ffmpeg -nostdin -hide_banner -loglevel error -y \
        -i "$CLIP" -vf "drawtext=fontfile=$FONT_FILE:text=$text:fontsize=$px:fontcolor=white" \
        -c:v ffv1 "$WORK/peer.mkv")
    printf "%-24s %10s %10s %8s | %10s %10s\n" "$n x W at $pt pt" "$t" "$m" \
        "$([ "$s" = 0 ] && echo drawn || echo "refused")" "$pt_s" "$pm"
done
echo "load average: $(load)"
