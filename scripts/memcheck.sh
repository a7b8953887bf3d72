#!/usr/bin/env bash
# The sanitizers see only our own code: FFmpeg, SDL and Qt are not instrumented, so a buffer we
# hand them and that they overrun goes unseen by scripts/test.sh. This makes a release build in
# build-rel (BUILD_DIR picks another), runs the suites that hand pictures and sound to the media
# libraries there, then runs valgrind's memcheck over the picture converter's suite and over a
# few conversions of odd frame sizes with watermarks drawn, and the player playing odd sizes
# with a video hook. Any memcheck error (an invalid read
# or write, a use of an uninitialised value) or any failed suite fails the script.
#
#   scripts/memcheck.sh             build, the release suites, the memcheck pass (CI runs this)
#   scripts/memcheck.sh --memcheck  the memcheck pass only, on an existing build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
only_memcheck=0
[ "${1:-}" = "--memcheck" ] && only_memcheck=1

# The suites whose code hands buffers to the media libraries or to SDL.
suites='^(player_tests|converter_tests|encoder_tests|engine_tests|transcode_tests|hooks_tests|setup_tests|audio_tests|decoder_tests|filters_tests|formats_tests|app_tests|preview_tests)$'

if [ $only_memcheck -eq 0 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)"
  (cd "$build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" -R "$suites")
fi

convert="$build/tools/velloran-convert/velloran-convert"
work=$(mktemp -d "${TMPDIR:-/tmp}/velloran-memcheck-XXXXXX")
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --quiet
  --num-callers=30)
failed=0
check() {  # NAME COMMAND...: runs COMMAND under memcheck, its output in $work/NAME.log
  local name=$1
  shift
  if "${memcheck[@]}" "$@" >"$work/$name.log" 2>&1; then
    echo "memcheck: $name clean"
  else
    echo "memcheck: $name FAILED (exit $?):"
    grep -E -A30 '^==[0-9]+== [A-Z]' "$work/$name.log" | head -80 || tail -40 "$work/$name.log"
    failed=1
  fi
}

check converter_tests "$build/tests/loader/converter_tests"

# Odd sizes the scaler's vector code reaches past (widths 7, 9 and 11 modulo 16, a one-pixel
# column, real odd sizes) in the formats decoders give, each converted with boxes drawn at the
# picture's edges through the column windows and an image with transparency over it.
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=red@0.5:s=21x13,format=rgba" -frames:v 1 \
  "$work/mark.png"
cases=(
  "yuv420p 23x18" "yuv420p 41x20" "yuv420p 201x120" "yuv422p 27x16" "nv12 39x18"
  "yuva420p 25x14" "yuv420p10le 43x12" "yuvj420p 855x24"
)
for c in "${cases[@]}"; do
  read -r format size <<<"$c"
  w=${size%x*}
  h=${size#*x}
  clip="$work/$format-$size.nut"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=10:duration=0.3" \
    -pix_fmt "$format" -c:v rawvideo "$clip"
  check "convert-$format-$size" "$convert" "$clip" --box 0,0,2,2,FF0000 \
    --box "$((w - 5)),$((h - 3)),9,9,00FF00,128" --box "$((w / 2)),$((h / 2)),$((w / 3 + 1)),3,0000FF" \
    --image "1,1,$work/mark.png,200" --out-opts " -c:v mpeg4 -pix_fmt yuv420p" "$work/out-$format-$size.mkv"
done

# Watermarks blended straight into the planes (no boxes): on the decoded pictures themselves
# where the decoder lets them go (an intra-only codec), and on pooled copies that the encoder
# keeps for a while (ffv1 on frame threads).
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=41x20:rate=10:duration=0.5" \
  -pix_fmt yuv422p -c:v utvideo "$work/intra.avi"
check "convert-in-place" "$convert" "$work/intra.avi" --image "30,10,$work/mark.png,200" \
  --out-opts " -c:v mpeg4 -pix_fmt yuv420p" "$work/out-in-place.mkv"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=43x12:rate=10:duration=0.5" \
  -c:v mpeg4 "$work/inter.mkv"
check "convert-pooled" "$convert" "$work/inter.mkv" --image "30,1,$work/mark.png,200" \
  --out-opts " -c:v ffv1 -threads 2" "$work/out-pooled.mkv"

# The player at odd sizes (a one-pixel picture is shown doubled), drawn into the window's
# surface by the scaler, with a video hook drawing through the converter's windows.
play="$build/tools/velloran-play/velloran-play"
for size in 1x1 7x5 41x20 201x120; do
  clip="$work/play-$size.nut"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=32x32:rate=10:duration=0.6" \
    -f lavfi -i "sine=d=0.6" -vf "scale=${size/x/:}" -pix_fmt yuv420p -c:v rawvideo \
    -c:a pcm_s16le "$clip"
  SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null \
    check "play-$size" "$play" "$clip" --seconds 2 --video-hook
done

if [ $failed -ne 0 ]; then
  echo "memcheck: errors found; the logs are in $work"
  exit 1
fi
rm -rf "$work"
echo "memcheck: no errors"
