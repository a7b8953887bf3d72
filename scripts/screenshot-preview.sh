#!/usr/bin/env bash
# Saves a picture of the whole virtual screen while the encoder's preview window shows a
# conversion in progress (the window with its caption, as a window manager frames it).
#   scripts/screenshot-preview.sh [OUTPUT.png]      (default: velloran-preview.png)
# BUILD_DIR selects the build folder (default: build). A window manager (openbox, installed by
# scripts/setup.sh) frames the window and shows its caption; without one neither shows.
set -euo pipefail
cd "$(dirname "$0")/.."

out="$(realpath -m "${1:-velloran-preview.png}")"
build="${BUILD_DIR:-build}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j2 --target preview-shot

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# A clip long enough that the conversion still runs when the picture is taken.
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=480x270:rate=25:d=60" -c:v mpeg4 -q:v 3 "$scratch/clip.avi"

cat > "$scratch/run.sh" <<SCRIPT
#!/usr/bin/env bash
if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & sleep 1; fi
exec "$build/tests/app/preview-shot" "$scratch/clip.avi" "$scratch/out.avi" "$out"
SCRIPT
chmod +x "$scratch/run.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
HOME="$scratch" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x640x24" "$scratch/run.sh"
echo "screenshot: $out"
