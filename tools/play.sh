#!/usr/bin/env bash
# Sets everything up, builds the library and the demo host, and plays a
# media source: the built-in sample by default, or a file or URL given.
#   tools/play.sh [--host] [--opensles] [URL-or-file] [--out DIR] [--seconds N] [--overlay-format FOURCC]
# By default a Java program drives the library through its host class
# (VezArazaPlayer) as an app would: pictures go to a Surface (every 25th
# posted picture is written as pictures/*.png; --overlay-format picks the
# path: RV32, RV16 or YV12 copied into the window, I420, RV24 or _ES2
# drawn with OpenGL ES 2) and sound to the AudioTrack stand-in (audio.wav),
# or with --opensles through OpenSL ES and its stand-in.
# With --host the library plays on the Linux host pipeline instead.
# Everything goes to the output folder (default: ./morvu-play-out).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"

java_host=1
args=()
opensles=()
for a in "$@"; do
  case "$a" in
    --host) java_host=0 ;;
    --java) java_host=1 ;;
    --opensles) opensles=(--opensles) ;;
    *) args+=("$a") ;;
  esac
done
if [ $java_host = 0 ] && [ ${#opensles[@]} -gt 0 ]; then
  echo "--opensles is an output of the Java path: not with --host" >&2
  exit 2
fi
if [ ${#opensles[@]} -gt 0 ]; then
  MORVU_OPENSLES_RECORD=${TMPDIR:-/tmp}/morvu-play-opensles-$$
  export MORVU_OPENSLES_RECORD
fi
set -- ${args[@]+"${args[@]}"}
if [ $java_host = 0 ] && [[ " $* " == *" --overlay-format "* ]]; then
  echo "--overlay-format picks a Surface path: not with --host (see morvu-play --overlay)" >&2
  exit 2
fi

bash "$here/tools/setup.sh"
cd "$here"
cmake --preset default >/dev/null
if [ $java_host = 1 ]; then
  cmake --build --preset default --target morvuPlayer java_demo fixtures >/dev/null
else
  cmake --build --preset default --target morvu-play fixtures >/dev/null
fi
if [ $# -eq 0 ] || [[ "$1" == --* ]]; then
  set -- "$here/build/default/fixtures/sync.mp4" "$@"
fi
if [ $java_host = 1 ]; then
  j="$here/build/default/java"
  exec java -Djava.awt.headless=true -Djava.library.path="$here/build/default" \
    -cp "$j/platform:$j/host:$j/demo" com.morvu.demo.PlayDemo "$@" ${opensles[@]+"${opensles[@]}"}
fi
exec "$here/build/default/morvu-play" "$@"
