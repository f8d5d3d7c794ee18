#!/usr/bin/env bash
# Sets everything up, builds the library and the demo host, and plays a
# media source: the built-in sample by default, or a file or URL given.
#   tools/play.sh [URL-or-file] [--out DIR] [--seconds N]
# The audio played (audio.wav) and a few shown pictures (pictures/*.png)
# go to the output folder (default: ./morvu-play-out).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"

bash "$here/tools/setup.sh"
cd "$here"
cmake --preset default >/dev/null
cmake --build --preset default --target morvu-play fixtures >/dev/null
if [ $# -eq 0 ] || [[ "$1" == --* ]]; then
  set -- "$here/build/default/fixtures/sync.mp4" "$@"
fi
exec "$here/build/default/morvu-play" "$@"
