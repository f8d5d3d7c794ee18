# Shared settings of the build scripts (sourced).
CACHE=${MORVU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvu}
SRC_CACHE="$CACHE/src"
FFMPEG_VERSION=4.3.7
FFMPEG_DEB_VERSION=7:4.3.7-0+deb11u1
FFMPEG_TARBALL=ffmpeg_4.3.7.orig.tar.xz
FFMPEG_SHA256=177d074943251bec33e1f9bc5979378ff5771882482ba9b3aee2cb18dd400554
JOBS=${JOBS:-$(nproc)}

log() { printf '[morvu] %s\n' "$*" >&2; }
die() { printf '[morvu] error: %s\n' "$*" >&2; exit 1; }
