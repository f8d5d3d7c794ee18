#!/usr/bin/env bash
# Builds FFmpeg 4.3.7 with the project's changes from media-ext/.
#   build-ffmpeg.sh lib    minimal static -fPIC build linked into the library
#   build-ffmpeg.sh tools  ffmpeg program for making test fixtures (never linked)
#   build-ffmpeg.sh fuzz   the lib build compiled by clang with ASan and
#                          libFuzzer coverage, for the demuxer fuzz target
#                          ($MORVU_FUZZ_CC, default clang-14)
#   build-ffmpeg.sh codec  pristine FFmpeg (no media-ext/), only the video
#                          decoders and parsers of the MediaCodec stand-in's
#                          decoding helper
# Builds are cached under $CACHE keyed by a hash of media-ext/ (not for
# codec) and this recipe; the install prefix is printed on standard output.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"

mode=${1:-lib}
case "$mode" in lib|tools|fuzz|codec) ;; *) die "usage: $0 lib|tools|fuzz|codec" ;; esac
fuzz_cc=${MORVU_FUZZ_CC:-clang-14}

tarball="$SRC_CACHE/$FFMPEG_TARBALL"
[ -f "$tarball" ] || die "missing $tarball: run tools/setup.sh first"

# Protocols in the order of the protocol list, demuxers in list order.
PROTOCOLS=async,cache,data,ffrtmphttp,file,ftp,hls,http,httpproxy,https,vyxhttphook,vyxfilehook,vyxlongurl,vyxmediadatasource,vyxsegment,vyxtcphook,vyxio,pipe,prompeg,rtmp,rtmpt,tee,tcp,tls,udp,udplite,vyxsrt
DEMUXERS=aac,concat,data,flac,flv,live_flv,hls,mov,mp3,mpegps,mpegts,mpegvideo
DECODERS=h264,aac,aac_latm,mp3,mp3float,flac,h263,flv,mpeg4,vp6,vp6a,vp6f
ENCODERS=png
PARSERS=h264,aac,aac_latm,mpegaudio,flac,h263,mpeg4video,mpegvideo
BSFS=h264_mp4toannexb,extract_extradata,null
CODEC_DECODERS=h264,hevc,mpeg2video,mpeg4
CODEC_PARSERS=h264,hevc,mpegvideo,mpeg4video

inputs_hash() {
  (
    cd "$here"
    printf '%s\n' "$mode" "$FFMPEG_SHA256"
    if [ "$mode" = fuzz ]; then printf '%s\n' "$fuzz_cc"; fi
    sha256sum tools/build-ffmpeg.sh tools/common.sh
    if [ "$mode" != codec ]; then
      find media-ext -type f 2>/dev/null | LC_ALL=C sort | xargs -r sha256sum
    fi
  ) | sha256sum | cut -c1-16
}

# Unpacks the pristine tarball into $1 and applies media-ext/: patches in
# name order (no fuzz, no rejects), then new files copied in.
prepare_source() {
  local dest=$1 p f rel
  rm -rf "$dest"; mkdir -p "$dest"
  tar -xJf "$tarball" -C "$dest" --strip-components=1
  [ "$mode" = codec ] && return 0
  for p in $(ls "$here"/media-ext/patches/*.patch 2>/dev/null | LC_ALL=C sort); do
    patch -d "$dest" -p1 --fuzz=0 --forward --no-backup-if-mismatch -s <"$p" \
      || die "patch $(basename "$p") does not apply cleanly"
    if find "$dest" -name '*.rej' -o -name '*.orig' | grep -q .; then
      die "patch $(basename "$p") left rejects"
    fi
  done
  if [ -d "$here/media-ext/files" ]; then
    (cd "$here/media-ext/files" && find . -type f) | while read -r f; do
      rel=${f#./}
      [ -e "$dest/$rel" ] && die "media-ext/files/$rel would replace a file of FFmpeg; use a patch"
      mkdir -p "$dest/$(dirname "$rel")"
      cp "$here/media-ext/files/$rel" "$dest/$rel"
    done
  fi
}

key=$(inputs_hash)
root="$CACHE/ffmpeg-$mode-$key"
# One builder per cache entry: a second build of the same inputs (two
# presets configured at once, two checkouts) waits for the first and then
# takes its result.
mkdir -p "$CACHE"
exec 9>"$root.lock"
flock 9
prefix="$root/install"
if [ -f "$root/done" ]; then
  echo "$prefix"; exit 0
fi

log "building FFmpeg ($mode, $key)"
rm -rf "$root"
src="$root/src"
prepare_source "$src"
cd "$src"
common=(--prefix="$prefix" --disable-doc --disable-autodetect --enable-pthreads
  --enable-static --disable-shared --disable-stripping --enable-zlib
  --extra-cflags=-fno-omit-frame-pointer)
if [ "$mode" = fuzz ]; then
  # Stock FFmpeg is not UBSan-clean: only ASan here, UBSan stays in the harness.
  common+=(--cc="$fuzz_cc" --extra-cflags="-fsanitize=address,fuzzer-no-link -g"
    --extra-ldflags=-fsanitize=address)
fi
if [ "$mode" = lib ] || [ "$mode" = fuzz ]; then
  ./configure "${common[@]}" --enable-pic --disable-programs --disable-avdevice \
    --disable-avfilter --disable-postproc --disable-everything --enable-network \
    --enable-openssl --enable-swresample --enable-swscale \
    --enable-protocol="$PROTOCOLS" --enable-demuxer="$DEMUXERS" \
    --enable-decoder="$DECODERS" --enable-encoder="$ENCODERS" \
    --enable-parser="$PARSERS" --enable-bsf="$BSFS" >"$root/configure.log" 2>&1 \
    || { tail -30 "$root/configure.log" >&2; die "configure failed"; }
elif [ "$mode" = codec ]; then
  ./configure "${common[@]}" --enable-pic --disable-programs --disable-avdevice \
    --disable-avfilter --disable-avformat --disable-postproc --disable-swresample \
    --disable-swscale --disable-network --disable-everything \
    --enable-decoder="$CODEC_DECODERS" --enable-parser="$CODEC_PARSERS" >"$root/configure.log" 2>&1 \
    || { tail -30 "$root/configure.log" >&2; die "configure failed"; }
else
  ./configure "${common[@]}" --enable-gpl --enable-libx264 --enable-libx265 --enable-libmp3lame \
    --disable-ffplay --disable-ffprobe >"$root/configure.log" 2>&1 \
    || { tail -30 "$root/configure.log" >&2; die "configure failed"; }
fi
grep -q '^#define HAVE_X86ASM 1' config.h || die "x86 assembly is off (is nasm installed?)"
make -j"$JOBS" >"$root/make.log" 2>&1 || { grep -E 'error|Error' "$root/make.log" | head -30 >&2; die "make failed"; }
make install >>"$root/make.log" 2>&1 || die "make install failed"
touch "$root/done"
# Keep only the newest few builds of this mode.
ls -dt "$CACHE"/ffmpeg-"$mode"-*/ 2>/dev/null | tail -n +4 | xargs -r rm -rf
echo "$prefix"
