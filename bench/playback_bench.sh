#!/usr/bin/env bash
# Playback against the floor, side by side on the same machine and file:
# the player (prepare -> first picture, prepare -> first audio, CPU seconds
# per second of playback, peak RSS) and a plain decode of the same file
# with the same FFmpeg build (CPU seconds to decode it all). Prints the
# ratios.
#   bench/playback_bench.sh [FILE]   (default: a generated 20 s 720p clip)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"
cd "$here"
cmake --preset default >/dev/null
cmake --build --preset default --target morvu-play decode-floor fixtures >/dev/null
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

measure() {  # prints "user sys maxrss_kb wall" of the command
  /usr/bin/time -o /tmp/morvu-bench.time -f '%U %S %M %e' "$@" >/tmp/morvu-bench.out 2>/dev/null || true
  tail -1 /tmp/morvu-bench.time
}

read -r fu fs frss fwall < <(measure "$build/bench/decode-floor" "$file")
read -r pu ps prss pwall < <(measure "$build/morvu-play" "$file" --out "$build/bench/play-out")
first_pic=$(grep -o 'first picture: [0-9.-]* ms' /tmp/morvu-bench.out | grep -o '[0-9.-]*' | head -1)
first_aud=$(grep -o 'first audio: [0-9.-]* ms' /tmp/morvu-bench.out | grep -o '[0-9.-]*' | head -1)

awk -v fu="$fu" -v fs="$fs" -v frss="$frss" -v pu="$pu" -v ps="$ps" -v prss="$prss" -v pwall="$pwall" \
    -v fpic="$first_pic" -v faud="$first_aud" -v file="$file" 'BEGIN {
  fcpu = fu + fs; pcpu = pu + ps;
  printf "file: %s\n", file;
  printf "decode floor: %.2f CPU s, peak RSS %d MiB\n", fcpu, frss / 1024;
  printf "player: %.2f CPU s over %.2f s of playback (%.3f CPU s per s), peak RSS %d MiB\n", pcpu, pwall, pcpu / pwall, prss / 1024;
  printf "prepare -> first picture %s ms, prepare -> first audio %s ms\n", fpic, faud;
  printf "ratio player/floor CPU: %.2f, RSS: %.2f\n", (fcpu > 0 ? pcpu / fcpu : 0), (frss > 0 ? prss / frss : 0);
}'
