#!/usr/bin/env bash
# Builds the program if needed and saves a picture of one of its windows, shown under a
# virtual X server.
#   scripts/screenshot.sh [OUTPUT.png] [VIDEO] [--items] [--look] [--tab NAME] [--window NAME]
#                         [--at SECONDS] [--playing | --converting] [--queue FOLDER]
#                         [--screen WxH] [--window-size WxH|least] [--maximized]
#                         (default: velloran-window.png)
# Without --items the window is shown as at a first start. With --items it shows a working
# state: a text item ("Velloran sample") and an image item (a generated PNG logo with a
# transparent area) placed over the view, the image item selected. --look gives the text an
# outline, a shadow and a fade-in, anchors it to the bottom right and selects it; --tab shows the
# editing page place, time or text; --snap holds the selected item near the top-left corner as
# a drag does, its snapping guide shown; --size ENTRY (an MP4 frame size) and --fit fit|fill|stretch
# choose the output's shape.
# With VIDEO the video is opened in the preview and the two items are placed over it; the
# picture is taken at SECONDS into the video (default 1.5), paused there, or with --playing
# while it plays; --converting presses "Convert" there and takes the picture a second into the
# run, the progress window over the main window (the output goes to a throw-away folder).
# --queue FOLDER (with VIDEO) adds the folder's videos to the queue after VIDEO; with
# --converting the progress window then shows the queue's run.
# --window picks the window: main (the default), progress (a run a third done), progress-busy
# (a run of unknown length), progress-queue (the third of five videos of a queue), summary (the
# end of a queue's run), browse (the output folder dialog), about, incomplete (the message at
# the end of a run whose source was cut short), file-menu (the File menu open). With VIDEO and
# --converting: finished (the run converts to its end and the picture shows the message that
# tells it) or exit-running (the progress window is closed by its title bar during the run, then
# the main window, which asks whether to stop the run). A window manager (openbox) frames the
# windows.
# --screen sets the virtual screen's size (default 1280x800); --window-size sizes the main
# window ("least": the smallest it goes) and --maximized gives it the whole screen.
# BUILD_DIR selects the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

out="velloran-window.png"
video=""
items=no
window=main
screen=1280x800
play=()
positional=0
while [ $# -gt 0 ]; do
  case "$1" in
    --items) items=yes ;;
    --look) items=yes; play+=(--look) ;;
    --snap) items=yes; play+=(--snap) ;;
    --tab) play+=(--tab "$2"); shift ;;
    --size) play+=(--size "$2"); shift ;;
    --fit) play+=(--fit "$2"); shift ;;
    --window) window="$2"; shift ;;
    --at) play+=(--at "$2"); shift ;;
    --playing) play+=(--playing) ;;
    --converting) play+=(--converting) ;;
    --queue) play+=(--queue "$(realpath "$2")"); shift ;;
    --screen) screen="$2"; shift ;;
    --window-size) play+=(--window-size "$2"); shift ;;
    --maximized) play+=(--maximized) ;;
    *)
      if [ "$positional" -eq 0 ]; then out="$1"; else video="$(realpath "$1")"; fi
      positional=$((positional + 1)) ;;
  esac
  shift
done
if [ -n "$video" ]; then
  items=yes
  play=(--video "$video" "${play[@]}")
  # Sound paced like a sound card, without one.
  export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-disk}" SDL_DISKAUDIOFILE="${SDL_DISKAUDIOFILE:-/dev/null}"
fi
out="$(realpath -m "$out")"
build="${BUILD_DIR:-build}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELLORAN_BUILD_TESTS=OFF
fi
cmake --build "$build" -j2 --target velloran

# A throw-away home, so the picture shows the first start and no settings are left behind.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config"

extra=(--window "$window" "${play[@]}")
if [ "$items" = yes ]; then
  # A 200 x 80 logo: an orange disc and a blue bar on a transparent ground.
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i "color=c=black@0.0:s=200x80,format=rgba,geq=r='if(lt(hypot(X-40,Y-40),32),240,30)':g='if(lt(hypot(X-40,Y-40),32),140,90)':b='if(lt(hypot(X-40,Y-40),32),20,200)':a='if(lt(hypot(X-40,Y-40),32)+between(X,80,190)*between(Y,28,52),255,0)'" \
    -frames:v 1 "$scratch/logo.png"
  extra+=(--add-text "Velloran sample" --add-image "$scratch/logo.png")
fi

# With a sanitizer build: the X11 platform's D-Bus connection is never freed, which is not ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# The program under openbox, which frames its windows and message boxes as a desktop does.
cat > "$scratch/run.sh" <<'SCRIPT'
#!/usr/bin/env bash
if command -v openbox >/dev/null; then openbox >/dev/null 2>&1 & sleep 1; fi
exec "$@"
SCRIPT
chmod +x "$scratch/run.sh"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 ${screen}x24" "$scratch/run.sh" \
  "$build/app/velloran" --screenshot "$out" "${extra[@]}"
echo "screenshot: $out"
