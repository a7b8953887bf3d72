#!/usr/bin/env bash
# install_test.sh CMAKE BUILD_DIR DESKTOP_FILE_VALIDATE VERSION
# Installs BUILD_DIR into a throw-away prefix and checks the result as a desktop would.
set -euo pipefail
cmake="$1" build="$2" validate="$3" version="$4"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

failed=0
fail() { echo "FAILED: $*"; failed=1; }

# Exactly these files, nothing of the tests or the tools' libraries.
expected="bin/velloran
bin/velloran-convert
share/applications/velloran.desktop
share/icons/hicolor/128x128/apps/velloran.png
share/icons/hicolor/16x16/apps/velloran.png
share/icons/hicolor/24x24/apps/velloran.png
share/icons/hicolor/256x256/apps/velloran.png
share/icons/hicolor/32x32/apps/velloran.png
share/icons/hicolor/48x48/apps/velloran.png
share/icons/hicolor/64x64/apps/velloran.png
share/velloran/user-guide.md"
actual="$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"
if [ "$actual" != "$expected" ]; then
  fail "installed files differ:"
  diff <(echo "$expected") <(echo "$actual") || true
fi
for f in bin/velloran bin/velloran-convert; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done

# The desktop entry: valid, starting the installed program with a file, with its icon and the
# video types file managers offer it for.
entry="$prefix/share/applications/velloran.desktop"
"$validate" "$entry" || fail "desktop-file-validate refused the entry"
grep -qx 'Exec=velloran %F' "$entry" || fail "no Exec line with a file"
grep -qx 'Icon=velloran' "$entry" || fail "no Icon line"
for type in video/mp4 video/x-matroska video/webm video/quicktime video/x-msvideo; do
  grep -q "^MimeType=.*$type;" "$entry" || fail "$type missing from MimeType"
done

# The icons are pictures of their size.
for size in 16 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/velloran.png"
  dims="$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$png" 2>/dev/null || true)"
  [ "$dims" = "$size,$size" ] || fail "$png is $dims, not $size,$size"
done

# The installed program runs and looks for its guide where it was installed.
out="$("$prefix/bin/velloran" --version)" || fail "velloran --version failed"
[ "$out" = "Velloran $version" ] || fail "velloran --version said: $out"
help="$("$prefix/bin/velloran" --help)" || fail "velloran --help failed"
echo "$help" | grep -qx "User guide: $prefix/share/velloran/user-guide.md" ||
  fail "the guide is looked for elsewhere: $help"
"$prefix/bin/velloran-convert" --help >/dev/null 2>&1 || fail "velloran-convert --help failed"

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "install: all checks passed"
