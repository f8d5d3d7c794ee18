#!/usr/bin/env bash
# Builds SoundTouch 2.3.2 from the Debian source package's orig tarball as a
# static -fPIC library with 16-bit integer samples.
#   build-soundtouch.sh    prints the install prefix on standard output
# The prefix holds lib/libSoundTouch.a, include/soundtouch/*.h,
# lib/pkgconfig/soundtouch.pc and lib/cmake/SoundTouch/SoundTouchConfig.cmake
# (target SoundTouch::SoundTouch). The installed headers select integer
# samples by themselves, so consumers need no extra define; defining
# SOUNDTOUCH_FLOAT_SAMPLES against them is a compile error.
# Builds are cached under $CACHE keyed by the tarball checksum, this recipe
# and the compiler.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"

ST_VERSION=2.3.2
ST_TARBALL=soundtouch_2.3.2+ds1.orig.tar.xz
ST_SHA256=9f07b1583d798c3b1caa4a45941468992441688ce5c9164bed7121f12d3032a5
CXX=${CXX:-g++}
AR=${AR:-ar}
CXXFLAGS_ST=(-O3 -fPIC -fno-omit-frame-pointer -DNDEBUG -Wall -Wno-unknown-pragmas)

tarball="$SRC_CACHE/$ST_TARBALL"
[ -f "$tarball" ] || die "missing $tarball: run tools/setup.sh first"
echo "$ST_SHA256  $tarball" | sha256sum -c --quiet - >/dev/null 2>&1 \
  || die "$ST_TARBALL checksum mismatch"

key=$(
  {
    printf '%s\n' "$ST_SHA256"
    sha256sum <"$here/tools/build-soundtouch.sh"
    "$CXX" --version | head -1
  } | sha256sum | cut -c1-16
)
root="$CACHE/soundtouch-$key"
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

log "building SoundTouch $ST_VERSION ($key)"
rm -rf "$root"
src="$root/src"
obj="$root/obj"
mkdir -p "$src" "$obj"
tar -xJf "$tarball" -C "$src" --strip-components=1

# Make integer samples the choice of the headers themselves. STTypes.h reads
# soundtouch_config.h with GCC (not on ANDROID) and otherwise falls back to
# its own default, so both places are set.
cat >"$src/include/soundtouch_config.h" <<'EOF'
/* SoundTouch built with 16-bit integer samples. */
#ifndef SOUNDTOUCH_INTEGER_SAMPLES
#define SOUNDTOUCH_INTEGER_SAMPLES 1
#endif
EOF
sttypes="$src/include/STTypes.h"
sed -i \
  -e 's|^\( *\)//#define SOUNDTOUCH_INTEGER_SAMPLES \( *\)1|\1#define SOUNDTOUCH_INTEGER_SAMPLES \21|' \
  -e 's|^\( *\)#define SOUNDTOUCH_FLOAT_SAMPLES \( *\)1|\1//#define SOUNDTOUCH_FLOAT_SAMPLES \21|' \
  "$sttypes"
if ! grep -q '^ *#define SOUNDTOUCH_INTEGER_SAMPLES ' "$sttypes" \
  || grep -q '^ *#define SOUNDTOUCH_FLOAT_SAMPLES ' "$sttypes"; then
  die "could not switch the default sample type in STTypes.h"
fi

# Same check the compiler sees: integer samples on, float off, with and
# without the configuration header.
for extra in "" -DANDROID; do
  printf '#include "STTypes.h"\n#if !defined(SOUNDTOUCH_INTEGER_SAMPLES) || defined(SOUNDTOUCH_FLOAT_SAMPLES)\n#error sample type\n#endif\n' \
    | "$CXX" -fsyntax-only -x c++ -I"$src/include" $extra - \
    || die "headers do not select integer samples ($extra)"
done

sources=(AAFilter BPMDetect FIFOSampleBuffer FIRFilter InterpolateCubic
  InterpolateLinear InterpolateShannon PeakFinder RateTransposer SoundTouch
  TDStretch cpu_detect_x86 mmx_optimized sse_optimized)
pids=()
for s in "${sources[@]}"; do
  "$CXX" "${CXXFLAGS_ST[@]}" -I"$src/include" -c "$src/source/SoundTouch/$s.cpp" \
    -o "$obj/$s.o" 2>>"$root/build.log" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}" || { cat "$root/build.log" >&2; die "compile failed"; }
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do
  wait "$p" || { cat "$root/build.log" >&2; die "compile failed"; }
done

mkdir -p "$prefix/lib/pkgconfig" "$prefix/lib/cmake/SoundTouch" "$prefix/include/soundtouch"
objs=()
for s in "${sources[@]}"; do objs+=("$obj/$s.o"); done
"$AR" crsD "$prefix/lib/libSoundTouch.a" "${objs[@]}"
for h in BPMDetect.h FIFOSampleBuffer.h FIFOSamplePipe.h STTypes.h SoundTouch.h soundtouch_config.h; do
  install -m 0644 "$src/include/$h" "$prefix/include/soundtouch/$h"
done
install -m 0644 "$src/COPYING.TXT" "$prefix/COPYING.TXT"

cat >"$prefix/lib/pkgconfig/soundtouch.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SoundTouch
Description: sound tempo, pitch and rate changes (16-bit integer samples, static)
Version: $ST_VERSION
Libs: -L\${libdir} -lSoundTouch
Libs.private: -lm
Cflags: -I\${includedir}/soundtouch
EOF

cat >"$prefix/lib/cmake/SoundTouch/SoundTouchConfig.cmake" <<'EOF'
# SoundTouch (static, 16-bit integer samples).
get_filename_component(_st_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET SoundTouch::SoundTouch)
  add_library(SoundTouch::SoundTouch STATIC IMPORTED)
  set_target_properties(SoundTouch::SoundTouch PROPERTIES
    IMPORTED_LOCATION "${_st_prefix}/lib/libSoundTouch.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_st_prefix}/include/soundtouch")
endif()
set(SoundTouch_VERSION 2.3.2)
unset(_st_prefix)
EOF

rm -rf "$src" "$obj"
touch "$root/done"
# Keep only the newest few builds.
ls -dt "$CACHE"/soundtouch-*/ 2>/dev/null | tail -n +4 | xargs -r rm -rf
echo "$prefix"
