#!/usr/bin/env bash
# Quick stream probing against avformat_find_stream_info, and the file
# switches of an ffconcat list in the player (bench/probe_bench.cpp):
#   bench/probe_bench.sh [RUNS]   (default 9 local probe runs; a third of
#                                 that over HTTP and for the player)
# Other work on the machine moves the figures; the load average is printed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"
cd "$here"
cmake --preset default >/dev/null
cmake --build --preset default --target probe-bench fixtures >/dev/null
build="$here/build/default"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
"$build/bench/probe-bench" "$build/fixtures" "${1:-9}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
