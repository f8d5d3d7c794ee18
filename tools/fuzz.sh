#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) in build/fuzz and runs
# each for a bounded time, seeded from tests/fuzz/corpus/<name>/ when present.
# The demuxer target links FFmpeg as `build-ffmpeg.sh fuzz` builds it (cached);
# its seeds are the generated media fixtures as well.
# Fails when a target does not build or finds a crash, leak, time-out or
# sanitizer report (the reproducer is kept under build/fuzz/artifacts/).
#   MORVU_FUZZ_SECONDS=20        seconds per target (0: build only)
#   MORVU_FUZZ_TARGETS="packet"  run only these targets (names without fuzz_)
#   MORVU_FUZZ_CXX=clang++-14    compiler
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"
cd "$here"

secs=${MORVU_FUZZ_SECONDS:-20}
build=${MORVU_FUZZ_BUILD_DIR:-$here/build/fuzz}
cxx=${MORVU_FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
[ -n "$cxx" ] || die "no clang++ found (tools/setup.sh installs clang-14 and libclang-rt-14-dev)"

cc=${cxx/clang++/clang}
log "fuzz: FFmpeg for the demuxer target ($cc)"
ffmpeg_prefix=$(MORVU_FUZZ_CC="$cc" bash tools/build-ffmpeg.sh fuzz)

log "fuzz: configure and build ($cxx)"
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DMORVU_FUZZ_FFMPEG_PREFIX="$ffmpeg_prefix" >/dev/null
cmake --build "$build" -- -k 0

targets=()
for bin in "$build"/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  if [ -n "${MORVU_FUZZ_TARGETS:-}" ] && ! [[ " $MORVU_FUZZ_TARGETS " == *" $name "* ]]; then
    continue
  fi
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || die "no fuzz targets built"

if [ "$secs" = 0 ]; then
  log "fuzz: built ${targets[*]} (MORVU_FUZZ_SECONDS=0: not run)"
  exit 0
fi

# seed_demux DIR: the small fixtures as demuxer inputs, each once for probing
# (first byte 0) and once for its own demuxer picked by probing; only files
# up to 64 KiB (the first 64 KiB of larger ones), to keep runs quick.
seed_demux() {
  local dir=$1 fixtures=${MORVU_FIXTURE_DIR:-$here/build/default/fixtures} f n=0
  mkdir -p "$dir"
  [ -d "$fixtures" ] || return 0
  for f in "$fixtures"/*.* "$fixtures"/hls/* "$fixtures"/hostile/*; do
    [ -f "$f" ] || continue
    n=$((n + 1))
    { printf '\000'; head -c 65536 "$f"; } >"$dir/probe-$n"
    { printf '\200'; head -c 65536 "$f"; } >"$dir/probe-seek-$n"
  done
}

status=0
for name in "${targets[@]}"; do
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  logfile="$build/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$build/logs"
  dirs=("$work")
  [ -d "tests/fuzz/corpus/$name" ] && dirs+=("tests/fuzz/corpus/$name")
  if [ "$name" = demux ]; then
    seed_demux "$build/seeds/demux"
    dirs+=("$build/seeds/demux")
  fi
  log "fuzz: $name for ${secs}s"
  if "$build/fuzz_$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" >"$logfile" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$logfile" | sed "s/^/[morvu]   $name: /" >&2 || true
  else
    status=1
    log "fuzz: $name FAILED (log: $logfile)"
    tail -n 60 "$logfile" >&2
  fi
done
exit $status
