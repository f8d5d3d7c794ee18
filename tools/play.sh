#!/usr/bin/env bash
# Sets everything up, builds the library and the demo host, and plays a
# media source: the built-in sample by default, or a file or URL given.
#   tools/play.sh [--java] [--opensles] [URL-or-file] [--out DIR] [--seconds N]
# The audio played (audio.wav) and a few shown pictures (pictures/*.png)
# go to the output folder (default: ./morvu-play-out). With --java a Java
# program drives the library through its host class (VezArazaPlayer) and
# the AudioTrack stand-in; it prints the events and the first-audio time
# and writes audio.wav from what the stand-in played. --opensles (Java path)
# plays the sound through OpenSL ES and its stand-in instead of AudioTrack.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"

java_host=0
if [ "${1:-}" = "--java" ]; then
  java_host=1; shift
fi
opensles=()
if [ "${1:-}" = "--opensles" ]; then
  java_host=1; opensles=(--opensles); shift
  MORVU_OPENSLES_RECORD=${TMPDIR:-/tmp}/morvu-play-opensles-$$
  export MORVU_OPENSLES_RECORD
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
  exec java -Djava.library.path="$here/build/default" -cp "$j/platform:$j/host:$j/demo" \
    com.morvu.demo.PlayDemo "$@" "${opensles[@]}"
fi
exec "$here/build/default/morvu-play" "$@"
