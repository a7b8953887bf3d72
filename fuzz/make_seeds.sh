#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets in DIR (options, ini, convert): small clips in
# many containers, made with the ffmpeg tool; INI files; the option strings come from
# SEED_OPTIONS (a program that writes them). Encoders this machine lacks are left out.
set -uo pipefail
dir=$1
seed_options=$2
mkdir -p "$dir/options" "$dir/ini" "$dir/convert"
"$seed_options" "$dir/options" || exit 1

cat >"$dir/ini/settings.ini" <<'INI'
[settings]
OutPutDir=/home/user/velloran
outputformatindex=6
framesizeindex=0x2
INI
printf '[settings]\r\noutputformatindex = -12\r\n[Other]\r\nkey="quoted value"\r\n;comment\r\n' \
  >"$dir/ini/crlf.ini"
printf 'key before any section=1\n[empty]\n[settings]\nOutPutDir\nframesizeindex=99999999999\n' \
  >"$dir/ini/odd.ini"

clip() {  # name, then encoding options
  local name=$1
  shift
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=10:d=0.3 \
    -f lavfi -i sine=d=0.3:sample_rate=8000 "$@" "$dir/convert/$name" 2>/dev/null || true
}
clip mpeg4.mkv -c:v mpeg4 -c:a pcm_s16le
clip h264.mp4 -c:v libx264 -preset ultrafast -c:a aac
clip mpeg4.avi -c:v mpeg4 -c:a libmp3lame
clip flv1.flv -c:v flv -c:a libmp3lame -ar 11025
clip mpeg2.ts -c:v mpeg2video -c:a mp2 -ar 16000
clip mpeg1.mpg -c:v mpeg1video -c:a mp2 -ar 16000 -f mpeg
clip vp8.webm -c:v libvpx -deadline realtime -c:a libvorbis
clip theora.ogv -c:v libtheora -c:a libvorbis
clip mjpeg.mov -c:v mjpeg -c:a pcm_s16le
clip wmv2.asf -c:v wmv2 -c:a wmav2
clip ffv1.nut -c:v ffv1 -c:a flac
clip h263.3gp -s 128x96 -c:v h263 -c:a aac -ac 1
clip rv10.rm -s 32x32 -c:v rv10 -c:a ac3 -ar 48000
clip anim.gif -an
clip yuv.y4m -an
clip sound.wav -vn
clip sound.mp3 -vn
clip sound.ogg -vn -c:a libopus -ar 48000
clip picture.png -an -frames:v 1 -update 1
clip gray10.mkv -c:v ffv1 -pix_fmt yuv422p10le -an
exit 0
