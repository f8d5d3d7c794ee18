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
#   sei.ts     the same video as sei.h264, in MPEG-TS (for playback)
#   sei.h264   H.264 only, raw Annex B; every access unit with an SPS (the
#              key frames) carries an unregistered user data SEI whose UUID
#              is "ZPQ!160000000000" followed by "0123" and a 0 byte, i.e. the
#              sender text "1600000000000123"
#
# Variants of that content, 2 s long (H.264 and audio as above unless noted):
#   av_mp3.flv     H.264 + MP3, FLV
#   video_only.mp4 H.264 only
#   mpeg4.mp4      MPEG-4 part 2 (simple profile, no B-frames) + AAC-LC
#   h263.3gp       H.263 176x144 + AAC-LC, 3GP (no AMR encoder in the build)
#   odd.mp4        H.264 High 4:4:4 Predictive, yuv444p 321x241, square
#                  pixels, no audio. H.264 crops 4:2:0 pictures in steps of
#                  two luma samples, so an odd size exists only without
#                  chroma subsampling (x264 refuses odd 4:2:0 sizes).
#   yuvj420p.mp4   H.264 High, yuvj420p (full range flag), no audio
#   yuv422p.mp4    H.264 High 4:2:2, yuv422p, no audio
#   cover.mp3      audio.mp3 (3 s) with a 64x64 PNG cover picture (ID3v2.3
#                  APIC, attached_pic stream)
#   mono48k.flac   FLAC 48 kHz mono s16, 440 Hz sine, 2 s
#   hevc.mp4       (1 s) HEVC Main (x265, one thread, B-frames), no audio
#   mpeg2.ts       (1 s) MPEG-2 video (B-frames), no audio, MPEG-TS
#   sei243.ts      H.264 (no B-frames, so that the raw stream keeps its
#                  timestamps through the remux) + AAC-LC, MPEG-TS; every
#                  key picture (0 s, 1 s) has in its access unit, right
#                  before its slice, an SEI NAL unit of payload type 243
#                  carrying a sender text: 06 F3 09 "quor-0001" 80 at 0 s,
#                  "quor-0002" at 1 s (tools/h264_sei243.py)
#   hd1080.ts      (0.4 s, 10 frames) H.264 High 1920x1080, a key frame every
#                  5 frames, low bit rate (crf 40), no audio, MPEG-TS; the
#                  SPS codes 1920x1088 (pic_height_in_map_units_minus1 67)
#                  with 8 lines cropped at the bottom
#   hevc.yuv, mpeg2.yuv  their pictures as decoded by the fixture ffmpeg,
#                  raw yuv420p in presentation order (references)
#   six.flac       FLAC 48 kHz 5.1 s16, 2 s, channel i (FL FR FC LFE SL SR)
#                  a sine of 200 + 100*i Hz at 1/8 of full scale
#   two_video.mp4  two video streams, no audio: stream 0 MPEG-4 part 2 (as in
#                  mpeg4.mp4), stream 1 H.264 High (as above)
#   subtitle.mp4   H.264 + AAC-LC (as av.mp4) and a mov_text subtitle stream
#                  with the cues "one" (0-1 s) and "two" (1-2 s)
#   hls/index.m3u8 (3 s) VOD playlist of MPEG-TS segments hls/seg0.ts (0-2 s) and
#                  hls/seg1.ts (2-3 s), H.264 + AAC-LC
#   rotated.mp4    (3 s) av.mp4's streams copied into MP4 (faststart) with the
#                  display matrix of a 90 degree clockwise rotation (the
#                  demuxer's rotate tag reads 90, av_display_rotation_get -90)
#   truncated.mp4  the first 60 % of the bytes of av.mp4 (moov intact, mdat cut)
#   truncated.flv  the first 60 % of the bytes of av.flv
#   corrupted.ts   av.ts with the 752 bytes at 60160, 75200 and 90240 (four
#                  TS packets each, sync bytes included) overwritten with
#                  repeated "morvu-corrupt\n"
#   frag.mp4       (2 s) H.264 only, fragmented MP4 (empty moov, a fragment
#                  at each key frame: two fragments of 25 samples)
#   sidx.mp4       (4 s) H.264 only, a key frame every 10 frames, fragmented
#                  MP4 (empty moov, a fragment at each key frame) with a
#                  global segment index (sidx) of 10 references that reaches
#                  the end of the file (sidx_mfra.mp4 without its mfra box)
#   multi_avcc.mp4 video_only.mp4 with a copy of its avcC box appended to the
#                  sample entry (tools/mp4_surgery.py avcc): a second avcC
#   six.mp4        (2 s) six tracks: H.264 and five AAC-LC tracks
#   no_audio.flv   (2 s) H.264 only, FLV whose header flags announce audio
#                  as well
#
# Hostile files (hostile/), made by box surgery (tools/mp4_surgery.py):
#   hostile/oversized_sample.mp4  video_only.mp4 with the stsz size of sample
#                  25 (the key frame at 1 s) stated as 0x10000000 bytes, more
#                  than an index entry holds: the index ends before it, so the
#                  first second plays and the file ends there
#   hostile/trun_overflow.mp4     frag.mp4 with every sample size of the
#                  second fragment's trun stated as 0x10000000 bytes: the
#                  run is refused, the first fragment plays
#
# sync.mp4 (A/V sync markers, 3 s): H.264 + AAC-LC (48 kHz stereo).
#   video  testsrc2 320x240, 25 fps, key frame every 25 frames; frames 0, 25
#          and 50 (pts 0 s, 1 s, 2 s) are entirely white (Y 235, U V 128)
#   audio  silence except a beep at every whole second: samples 0-4799,
#          48000-52799 and 96000-100799 (0 s, 1 s, 2 s, 100 ms each) carry a
#          1 kHz sine at half scale starting at phase 0, on both channels
#   The AAC encoder's 1024 priming samples sit in the MP4 edit list, so the
#   decoded audio starts at sample 0 at pts 0.
# sync.flac: sync.mp4's audio alone, FLAC 48 kHz stereo s16 (decoded as
#   interleaved s16: already the output's format, no resampling).
#
# Snapshot clips (4.2 s, H.264 only, testsrc2 at 25 fps, square pixels):
#   snap_160x90.mp4   160x90 (display aspect 16:9)
#   snap_90x160.mp4   90x160 (9:16)
#   snap_160x90.rgb   the pictures of snap_160x90.mp4 at 0, 1, 2, 3 and 4 s
#                     scaled to 640x360 (bicubic), packed RGB24, one after
#                     the other
#   snap_90x160.rgb   the picture of snap_90x160.mp4 at 0 s scaled to 202x360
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
SEI_TEXT=(-bsf:v "h264_metadata=sei_user_data=5a505121-3136-3030-3030-303030303030+0123")
fixture sei.h264 h264 "${IN_V[@]}" -map 0:v "${H264[@]}" "${SEI_TEXT[@]}"
fixture sei.ts mpegts "${IN_V[@]}" -map 0:v "${H264[@]}" "${SEI_TEXT[@]}"

# The variants: 2 s of the same content.
VAR_DUR=2
IN_V2=(-f lavfi -i "${VIDEO_SRC/duration=$DUR/duration=$VAR_DUR}")
IN_A2=(-f lavfi -i "${AUDIO_SRC//duration=$DUR/duration=$VAR_DUR}")
fixture av_mp3.flv flv "${IN_V2[@]}" "${IN_A2[@]}" -map 0:v -map 1:a "${H264[@]}" "${MP3[@]}"
fixture video_only.mp4 mp4 "${IN_V2[@]}" -map 0:v "${H264[@]}" -movflags +faststart
fixture mpeg4.mp4 mp4 "${IN_V2[@]}" "${IN_A2[@]}" -map 0:v -map 1:a \
  -c:v mpeg4 -threads 1 -q:v 16 -g 25 -bf 0 "${AAC[@]}" -movflags +faststart
fixture h263.3gp 3gp "${IN_V2[@]}" "${IN_A2[@]}" -map 0:v -map 1:a -vf scale=176:144,setsar=12/11 \
  -c:v h263 -threads 1 -q:v 12 -g 25 "${AAC[@]}" -movflags +faststart
fixture odd.mp4 mp4 "${IN_V2[@]}" -map 0:v -vf scale=321:241,setsar=1 "${H264[@]}" \
  -profile:v high444 -pix_fmt yuv444p -movflags +faststart
fixture yuvj420p.mp4 mp4 "${IN_V2[@]}" -map 0:v "${H264[@]}" -pix_fmt yuvj420p -movflags +faststart
fixture yuv422p.mp4 mp4 "${IN_V2[@]}" -map 0:v "${H264[@]}" -profile:v high422 -pix_fmt yuv422p \
  -movflags +faststart
fixture cover.mp3 mp3 "${IN_A[@]}" -f lavfi -i testsrc2=size=64x64:rate=1:duration=1 \
  -map 0:a -map 1:v "${MP3[@]}" -c:v png -frames:v 1 -disposition:v:0 attached_pic -id3v2_version 3
IN_V1=(-f lavfi -i "${VIDEO_SRC/duration=$DUR/duration=1}")
fixture hevc.mp4 mp4 "${IN_V1[@]}" -map 0:v -c:v libx265 -preset ultrafast -pix_fmt yuv420p \
  -x265-params "log-level=error:pools=none:frame-threads=1:keyint=25:bframes=2:info=0" -tag:v hvc1 \
  -movflags +faststart
fixture mpeg2.ts mpegts "${IN_V1[@]}" -map 0:v -c:v mpeg2video -threads 1 -q:v 6 -g 25 -bf 2
fixture hd1080.ts mpegts -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=0.4" -map 0:v "${H264[@]}" \
  -crf 40 -g 5 -keyint_min 5 -x264-params rc-lookahead=5
# fixture_sei243: OUTDIR/sei243.ts from a raw H.264 stream into which
# tools/h264_sei243.py puts the sender-text SEI units.
fixture_sei243() {
  local dest="$out/sei243.ts" raw="$out/.sei243.raw.h264" marked="$out/.sei243.h264" tmp="$out/.sei243.ts.tmp"
  local py="$here/tools/h264_sei243.py"
  if [ -f "$dest" ] && [ "$dest" -nt "$self" ] && [ "$dest" -nt "$py" ]; then
    kept=$((kept + 1)); return 0
  fi
  rm -f "$raw" "$marked" "$tmp"
  "$FFMPEG" -nostdin -hide_banner -loglevel error -y -filter_threads 1 "${IN_V2[@]}" -map 0:v "${H264[@]}" -bf 0 \
    "${BITEXACT[@]}" -f h264 "$raw" &&
    python3 "$py" "$raw" "$marked" quor- &&
    "$FFMPEG" -nostdin -hide_banner -loglevel error -y -filter_threads 1 -f h264 -framerate 25 -i "$marked" \
      "${IN_A2[@]}" -map 0:v -map 1:a -c:v copy "${AAC[@]}" "${BITEXACT[@]}" -f mpegts "$tmp" \
    || { rm -f "$raw" "$marked" "$tmp"; die "making sei243.ts failed"; }
  rm -f "$raw" "$marked"
  mv -f "$tmp" "$dest"
  log "made $dest"
  made=$((made + 1))
}
fixture hevc.yuv rawvideo -i "$out/hevc.mp4" -map 0:v -threads 1 -vsync 0 -pix_fmt yuv420p
fixture mpeg2.yuv rawvideo -i "$out/mpeg2.ts" -map 0:v -threads 1 -vsync 0 -pix_fmt yuv420p
fixture_sei243
fixture mono48k.flac flac -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$VAR_DUR" \
  -map 0:a -c:a flac -sample_fmt s16 -ac 1
fixture six.flac flac -f lavfi \
  -i "aevalsrc=0.125*sin(200*2*PI*t)|0.125*sin(300*2*PI*t)|0.125*sin(400*2*PI*t)|0.125*sin(500*2*PI*t)|0.125*sin(600*2*PI*t)|0.125*sin(700*2*PI*t):c=5.1(side):s=48000:d=$VAR_DUR" \
  -map 0:a -c:a flac -sample_fmt s16
fixture two_video.mp4 mp4 "${IN_V2[@]}" -map 0:v -map 0:v -threads 1 -pix_fmt yuv420p -g 25 \
  -c:v:0 mpeg4 -q:v:0 16 -bf:v:0 0 \
  -c:v:1 libx264 -preset:v:1 veryfast -profile:v:1 high -crf:v:1 26 -keyint_min:v:1 25 -sc_threshold:v:1 0 \
  -bf:v:1 2 -x264-params:v:1 rc-lookahead=10 -movflags +faststart
srt_cues="$out/.cues.srt"
printf '1\n00:00:00,000 --> 00:00:01,000\none\n\n2\n00:00:01,000 --> 00:00:02,000\ntwo\n' >"$srt_cues"
fixture subtitle.mp4 mp4 "${IN_V2[@]}" "${IN_A2[@]}" -f srt -i "$srt_cues" -map 0:v -map 1:a -map 2:s \
  "${H264[@]}" "${AAC[@]}" -c:s mov_text -movflags +faststart
rm -f "$srt_cues"

SYNC_V="testsrc2=size=320x240:rate=25:duration=$DUR,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n,25),0)'"
SYNC_BEEP="if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)"
fixture sync.mp4 mp4 -f lavfi -i "$SYNC_V" -f lavfi -i "aevalsrc='$SYNC_BEEP|$SYNC_BEEP':c=stereo:s=48000:d=$DUR" \
  -map 0:v -map 1:a "${H264[@]}" -c:a aac -b:a 128k -movflags +faststart
fixture sync.flac flac -f lavfi -i "aevalsrc='$SYNC_BEEP|$SYNC_BEEP':c=stereo:s=48000:d=$DUR" \
  -map 0:a -c:a flac -sample_fmt s16
# sync_long.mp4: the same markers for 8 s, for outputs that start with
# seconds of sound queued (OpenSL ES: 2.55 s), which the pictures take
# seconds to catch up with.
fixture sync_long.mp4 mp4 -f lavfi -i "${SYNC_V/duration=$DUR/duration=8}" \
  -f lavfi -i "aevalsrc='$SYNC_BEEP|$SYNC_BEEP':c=stereo:s=48000:d=8" \
  -map 0:v -map 1:a "${H264[@]}" -c:a aac -b:a 128k -movflags +faststart

SNAP_DUR=4.2
fixture snap_160x90.mp4 mp4 -f lavfi -i "testsrc2=size=160x90:rate=25:duration=$SNAP_DUR" -map 0:v \
  "${H264[@]}" -movflags +faststart
fixture snap_90x160.mp4 mp4 -f lavfi -i "testsrc2=size=90x160:rate=25:duration=$SNAP_DUR" -map 0:v \
  "${H264[@]}" -movflags +faststart
fixture snap_160x90.rgb rawvideo -i "$out/snap_160x90.mp4" -threads 1 \
  -vf "select='not(mod(n\,25))',scale=640:360:flags=bicubic" -vsync 0 -pix_fmt rgb24
fixture snap_90x160.rgb rawvideo -i "$out/snap_90x160.mp4" -threads 1 \
  -vf "select='eq(n\,0)',scale=202:360:flags=bicubic" -vsync 0 -pix_fmt rgb24

# fixture_hls: OUTDIR/hls/ (index.m3u8 and its segments), built in a
# temporary folder that replaces the old one.
fixture_hls() {
  local dest="$out/hls" tmp="$out/.hls.tmp"
  if [ -f "$dest/index.m3u8" ] && [ "$dest/index.m3u8" -nt "$self" ]; then
    kept=$((kept + 1)); return 0
  fi
  rm -rf "$tmp"; mkdir -p "$tmp"
  "$FFMPEG" -nostdin -hide_banner -loglevel error -y -filter_threads 1 \
    "${IN_V[@]}" "${IN_A[@]}" -map 0:v -map 1:a "${H264[@]}" "${AAC[@]}" "${BITEXACT[@]}" \
    -f hls -hls_time 2 -hls_list_size 0 -hls_playlist_type vod \
    -hls_segment_filename "$tmp/seg%d.ts" "$tmp/index.m3u8" \
    || { rm -rf "$tmp"; die "ffmpeg failed for hls"; }
  rm -rf "$dest"
  mv "$tmp" "$dest"
  log "made $dest/"
  made=$((made + 1))
}
fixture_hls
fixture frag.mp4 mp4 "${IN_V2[@]}" -map 0:v "${H264[@]}" \
  -movflags frag_keyframe+empty_moov+default_base_moof
fixture sidx_mfra.mp4 mp4 -f lavfi -i "${VIDEO_SRC/duration=$DUR/duration=4}" -map 0:v "${H264[@]}" \
  -g 10 -keyint_min 10 -movflags frag_keyframe+empty_moov+default_base_moof+global_sidx
fixture six.mp4 mp4 "${IN_V2[@]}" "${IN_A2[@]}" -map 0:v -map 1:a -map 1:a -map 1:a -map 1:a -map 1:a \
  "${H264[@]}" "${AAC[@]}" -movflags +faststart
fixture video_only.flv flv "${IN_V2[@]}" -map 0:v "${H264[@]}"

# derived NAME SOURCE COMMAND...: writes OUTDIR/NAME by running COMMAND
# with the source file as $1 and the temporary file as $2.
derived() {
  local name=$1 src="$out/$2" dest="$out/$1" tmp
  shift 2
  if [ -f "$dest" ] && [ "$dest" -nt "$self" ] && [ "$dest" -nt "$src" ]; then
    kept=$((kept + 1)); return 0
  fi
  tmp="$(dirname "$dest")/.$(basename "$name").tmp"
  mkdir -p "$(dirname "$dest")"
  rm -f "$tmp"
  "$@" "$src" "$tmp" || { rm -f "$tmp"; die "making $name failed"; }
  mv -f "$tmp" "$dest"
  log "made $dest"
  made=$((made + 1))
}
# rotate_90: $1's streams copied into $2 with the display matrix of a 90
# degree clockwise rotation. This ffmpeg turns a rotate option into a display
# matrix only for copied streams, and with the angle negated: 270 here is
# read back as rotate tag 90 (av_display_rotation_get -90).
rotate_90() {
  "$FFMPEG" -nostdin -hide_banner -loglevel error -y -i "$1" -map 0 -c copy \
    -metadata:s:v:0 rotate=270 "${BITEXACT[@]}" -movflags +faststart -f mp4 "$2"
}
# head_60: the first 60 % of the bytes of $1 into $2.
head_60() { head -c $(($(stat -c %s "$1") * 60 / 100)) "$1" >"$2"; }
# corrupt_ts: $1 into $2 with four TS packets overwritten at each of three
# fixed offsets.
corrupt_ts() {
  local off
  cp "$1" "$2"
  for off in 60160 75200 90240; do
    printf 'morvu-corrupt\n%.0s' {1..54} | head -c 752 |
      dd of="$2" bs=1 seek="$off" conv=notrunc status=none
  done
}
derived rotated.mp4 av.mp4 rotate_90
derived truncated.mp4 av.mp4 head_60
derived truncated.flv av.flv head_60
derived corrupted.ts av.ts corrupt_ts
surgery() { python3 "$here/tools/mp4_surgery.py" "$@"; }
oversized_sample() { surgery stsz "$1" "$2" 25 0x10000000; }
trun_overflow() { surgery trun "$1" "$2" 1 0x10000000; }
derived hostile/oversized_sample.mp4 video_only.mp4 oversized_sample
derived hostile/trun_overflow.mp4 frag.mp4 trun_overflow
second_avcc() { surgery avcc "$1" "$2"; }
derived multi_avcc.mp4 video_only.mp4 second_avcc
# announce_audio: $1 with the audio bit of the FLV header flags set.
announce_audio() { cp "$1" "$2"; printf '\005' | dd of="$2" bs=1 seek=4 conv=notrunc status=none; }
derived no_audio.flv video_only.flv announce_audio
# drop_mfra: $1 without its trailing mfra box, so that the sidx covers the
# file up to its end.
drop_mfra() { surgery drop-mfra "$1" "$2"; }
derived sidx.mp4 sidx_mfra.mp4 drop_mfra

# Bad files made from the fixtures above, into OUTDIR/hostile/ (listed in
# tools/make-hostile-fixtures.py); remade when the script or a source changes.
hostile_py="$here/tools/make-hostile-fixtures.py"
hostile_stamp="$out/hostile/.made"
if [ -f "$hostile_stamp" ] && [ "$hostile_stamp" -nt "$hostile_py" ] && [ "$hostile_stamp" -nt "$self" ] &&
   [ "$hostile_stamp" -nt "$out/av.mp4" ]; then
  kept=$((kept + 1))
else
  python3 "$hostile_py" "$out" || die "making the hostile fixtures failed"
  touch "$hostile_stamp"
  log "made $out/hostile/"
  made=$((made + 1))
fi

log "fixtures in $out: $made made, $kept kept"
echo "$out"
