#!/usr/bin/env bash
# Playback against the floor, side by side on the same machine and file:
# a plain decode of the file with the same FFmpeg build (the floor: every
# packet decoded, nothing else), then the player as a display would run it
# (morvu-play --display: the video output keeps only the latest picture's
# record; no checksums, PNGs, WAV or kept PCM), once with the RV32 overlay
# and once with the
# I420 overlay (what a GLES2 display uploads). For each: CPU seconds per
# second of media, the ratio to the floor, peak RSS, and for the player
# prepare -> first picture and prepare -> first audio.
#   bench/playback_bench.sh [FILE]   (default: a generated 20 s 720p clip)
#   MORVU_BENCH_RUNS=N                runs of each player case, the least CPU counts
# Targets: RV32 <= 1.30 x floor, I420 <= 1.15 x floor, first picture of a
# local file <= 100 ms. The load average is printed: other work on the
# machine moves the figures.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"
cd "$here"
cmake --preset default >/dev/null
cmake --build --preset default --target morvu-play decode-floor >/dev/null
build="$here/build/default"

file=${1:-}
if [ -z "$file" ]; then
  file="$build/bench/clip720.mp4"
  if [ ! -f "$file" ]; then
    mkdir -p "$build/bench"
    ff="$(bash tools/build-ffmpeg.sh tools)/bin/ffmpeg"
    "$ff" -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
      -c:v libx264 -preset veryfast -threads 1 -pix_fmt yuv420p -c:a aac -b:a 128k \
      -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "$file"
  fi
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

measure() {  # NAME COMMAND...: "user sys maxrss_kb wall" into $tmp/NAME.time, output into $tmp/NAME.out
  local name=$1; shift
  /usr/bin/time -o "$tmp/$name.time" -f '%U %S %M %e' "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || {
    echo "bench: $name failed:" >&2; tail -5 "$tmp/$name.err" >&2; exit 1; }
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
best_of() {  # NAME RUNS COMMAND...: the run with the least CPU becomes NAME
  local name=$1 runs=$2 i best; shift 2
  for i in $(seq "$runs"); do
    measure "$name.$i" "$@"
  done
  best=$(for i in $(seq "$runs"); do awk -v i="$i" '{print $1 + $2, i}' "$tmp/$name.$i.time"; done |
    sort -n | head -1 | cut -d' ' -f2)
  cp "$tmp/$name.$best.time" "$tmp/$name.time"
  cp "$tmp/$name.$best.out" "$tmp/$name.out"
}

# The least CPU of several runs, so that a busy moment of the machine moves
# the ratios less: three for the cheap floor, MORVU_BENCH_RUNS (default 1)
# for each player run.
runs=${MORVU_BENCH_RUNS:-1}
best_of floor 3 "$build/bench/decode-floor" "$file"
best_of rv32 "$runs" "$build/morvu-play" "$file" --display --overlay rv32
best_of i420 "$runs" "$build/morvu-play" "$file" --display --overlay i420
# For comparison: the same with one decoding thread instead of "auto", which
# shows what FFmpeg's frame threads cost when playback paces the decoder.
best_of i420t1 "$runs" "$build/morvu-play" "$file" --display --overlay i420 --threads 1
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
duration=$(awk '/^duration/ {print $2}' "$tmp/floor.out")

row() {  # NAME LABEL
  local first_pic=- first_aud=-
  if [ "$1" = floor ]; then
    first_pic=$(sed -n 's/^first video frame \([0-9.-]*\) ms.*/\1/p' "$tmp/floor.out")
  else
    first_pic=$(sed -n 's/.*first picture: \([0-9.-]*\) ms.*/\1/p' "$tmp/$1.out" | head -1)
    first_aud=$(sed -n 's/.*first audio: \([0-9.-]*\) ms.*/\1/p' "$tmp/$1.out" | head -1)
  fi
  read -r u s rss wall <"$tmp/$1.time"
  read -r fu fs _ _ <"$tmp/floor.time"
  awk -v label="$2" -v u="$u" -v s="$s" -v rss="$rss" -v wall="$wall" -v fu="$fu" -v fs="$fs" \
      -v dur="$duration" -v fp="$first_pic" -v fa="$first_aud" 'BEGIN {
    cpu = u + s; fcpu = fu + fs;
    printf "%-14s %8.2f %9.3f %8.2fx %8d %8.2f %10s %10s\n", label, cpu, cpu / dur,
           (fcpu > 0 ? cpu / fcpu : 0), rss / 1024, wall, fp, fa;
  }'
}

echo "file: $file ($duration s)"
echo "load average before: $load_before, after: $load_after ($(nproc) cores)"
printf "%-14s %8s %9s %9s %8s %8s %10s %10s\n" "" "CPU s" "CPU s/s" "x floor" "RSS MiB" "wall s" \
  "1st pic ms" "1st aud ms"
row floor "decode floor"
row rv32 "player RV32"
row i420 "player I420"
row i420t1 "I420 1 thread"
echo "(the floor's first picture: open to its first decoded video frame, same decoder threads)"
echo "targets: RV32 <= 1.30x floor, I420 <= 1.15x floor, first picture <= 100 ms after prepare"
for n in rv32 i420; do
  grep -E '^pictures shown' "$tmp/$n.out" | sed "s/^/$n: /"
done
