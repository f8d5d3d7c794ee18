#!/usr/bin/env bash
# Sets everything up and runs all tests: the default build, the whole
# suite again under ASan+UBSan, and the threaded tests under TSan; then
# runs the libFuzzer targets for a bounded time (tools/fuzz.sh).
#   MORVU_TEST_PRESETS="default asan tsan"  presets to run (in order)
#   MORVU_FUZZ_SECONDS=20                   seconds per fuzz target
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"
cd "$here"

bash tools/setup.sh

presets=${MORVU_TEST_PRESETS:-"default asan tsan"}
status=0
for preset in $presets; do
  log "preset $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -k 0
  log "preset $preset: tests"
  if ! ctest --preset "$preset" -j"$JOBS" --timeout 300; then
    status=1
  fi
done

# libFuzzer targets, each for a bounded time (MORVU_FUZZ_SECONDS).
log "fuzz targets"
if ! bash tools/fuzz.sh; then
  status=1
fi
exit $status
