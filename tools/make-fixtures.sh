#!/usr/bin/env bash
# Generates small bit-exact media fixtures from lavfi sources.
#   make-fixtures.sh OUTDIR
# Uses $FFMPEG if set, otherwise the ffmpeg of `build-ffmpeg.sh tools`.
# A fixture that exists and is newer than this script is kept. The same
# ffmpeg build gives byte-identical files on every run: every muxer and
# encoder runs with bitexact flags, x264 runs single-threaded with fixed
# parameters, and nothing depends on the time or the host.
#
# Content of all fixtures (3 s):
#   video  testsrc2 320x240, 25 fps, yuv420p; H.264 High, a key frame every
#          25 frames (0 s, 1 s, 2 s), B-frames, no scene-cut key frames
#   audio  44.1 kHz stereo, left a 440 Hz sine, right a 660 Hz sine
#
#   av.mp4     H.264 + AAC-LC, MP4 with the moov first (faststart)
#   av.flv     H.264 + AAC-LC, FLV
#   av.ts      H.264 + AAC-LC, MPEG-TS
#   audio.m4a  AAC-LC only, MP4 (faststart)
#   audio.aac  AAC-LC only, ADTS
#   audio.mp3  MP3 (LAME, CBR 128 kb/s) only
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"
self="$here/tools/make-fixtures.sh"

[ $# -eq 1 ] || die "usage: $0 OUTDIR"
out=$1
mkdir -p "$out"

if [ -z "${FFMPEG:-}" ]; then
  FFMPEG="$("$here/tools/build-ffmpeg.sh" tools)/bin/ffmpeg"
fi
[ -x "$FFMPEG" ] || die "no ffmpeg program at $FFMPEG"

DUR=3
VIDEO_SRC="testsrc2=size=320x240:rate=25:duration=$DUR"
AUDIO_SRC="sine=frequency=440:sample_rate=44100:duration=${DUR}[l];sine=frequency=660:sample_rate=44100:duration=${DUR}[r];[l][r]join=inputs=2:channel_layout=stereo[out0]"

IN_V=(-f lavfi -i "$VIDEO_SRC")
IN_A=(-f lavfi -i "$AUDIO_SRC")
BITEXACT=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact -map_metadata -1)
H264=(-c:v libx264 -threads 1 -preset veryfast -profile:v high -pix_fmt yuv420p
  -crf 26 -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 -x264-params rc-lookahead=10)
AAC=(-c:a aac -b:a 128k -ar 44100 -ac 2)
MP3=(-c:a libmp3lame -b:a 128k -ar 44100 -ac 2)

made=0 kept=0
# fixture NAME FORMAT ARGS...: writes OUTDIR/NAME via a temporary file.
fixture() {
  local name=$1 format=$2 dest="$out/$1" tmp
  shift 2
  if [ -f "$dest" ] && [ "$dest" -nt "$self" ]; then
    kept=$((kept + 1)); return 0
  fi
  tmp="$out/.$name.tmp"
  rm -f "$tmp"
  "$FFMPEG" -nostdin -hide_banner -loglevel error -y -filter_threads 1 "$@" \
    "${BITEXACT[@]}" -f "$format" "$tmp" || { rm -f "$tmp"; die "ffmpeg failed for $name"; }
  mv -f "$tmp" "$dest"
  log "made $dest"
  made=$((made + 1))
}

fixture av.mp4 mp4 "${IN_V[@]}" "${IN_A[@]}" -map 0:v -map 1:a "${H264[@]}" "${AAC[@]}" \
  -movflags +faststart
fixture av.flv flv "${IN_V[@]}" "${IN_A[@]}" -map 0:v -map 1:a "${H264[@]}" "${AAC[@]}"
fixture av.ts mpegts "${IN_V[@]}" "${IN_A[@]}" -map 0:v -map 1:a "${H264[@]}" "${AAC[@]}"
fixture audio.m4a ipod "${IN_A[@]}" -map 0:a "${AAC[@]}" -movflags +faststart
fixture audio.aac adts "${IN_A[@]}" -map 0:a "${AAC[@]}"
fixture audio.mp3 mp3 "${IN_A[@]}" -map 0:a "${MP3[@]}"

log "fixtures in $out: $made made, $kept kept"
echo "$out"
