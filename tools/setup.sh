#!/usr/bin/env bash
# Installs what the build needs from Debian and fetches the FFmpeg and
# SoundTouch source packages into the build cache. Safe to run again.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/common.sh"

SUDO=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || die "run as root or install sudo"
  SUDO="sudo"
fi

PACKAGES=(build-essential cmake ninja-build nasm pkg-config dpkg-dev xz-utils
  libssl-dev zlib1g-dev libyuv-dev openjdk-17-jdk-headless googletest libgtest-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  libx264-dev libx265-dev libmp3lame-dev openssl python3 ca-certificates time
  clang-14 libclang-rt-14-dev nginx-light nftables iproute2)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

src_list=/etc/apt/sources.list.d/morvu-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  # Build deb-src entries from the URIs the machine already uses; bookworm
  # gives SoundTouch, bullseye gives FFmpeg 4.3.7.
  main_uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$main_uri" ]; then
    main_uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list 2>/dev/null || true)
  fi
  [ -n "$main_uri" ] || die "no Debian archive URI found in the apt sources"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  tmp=$(mktemp)
  cat >"$tmp" <<SRC
Types: deb-src
URIs: $main_uri
Suites: bookworm bullseye
Components: main
Signed-By: $keyring
SRC
  $SUDO install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  need_update=1
fi

stamp="$CACHE/apt-updated"
if [ "$need_update" = 1 ] || [ ! -f "$stamp" ] || [ ${#missing[@]} -gt 0 ]; then
  log "apt-get update"
  $SUDO apt-get update -qq
  mkdir -p "$CACHE"; touch "$stamp"
fi

# Prints the packages among those an install of "$@" would bring in that
# look like an SRT protocol library or tool: "srt" as a part of the package
# name (not "srtp"), or "Secure Reliable Transport" in the description.
srt_packages() {
  local names
  names=$($SUDO apt-get install -s -y --no-install-recommends "$@" | awk '$1 == "Inst" {print $2}')
  [ -n "$names" ] || return 0
  printf '%s\n' $names | grep -i -E '(^|[^a-z])(lib)?srt([^a-z]|$)' || true
  apt-cache show $names 2>/dev/null |
    awk 'tolower($0) ~ /secure reliable transport/ && pkg != "" {print pkg; pkg = ""} /^Package:/ {pkg = $2}' || true
}

if [ ${#missing[@]} -gt 0 ]; then
  # Refuse anything that would bring in an SRT library.
  srt=$(srt_packages "${missing[@]}" | sort -u)
  if [ -n "$srt" ]; then
    die "an install would pull in an SRT library ($(echo $srt)); refusing"
  fi
  log "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$SRC_CACHE"
cd "$SRC_CACHE"
if [ ! -f "$FFMPEG_TARBALL" ] || ! echo "$FFMPEG_SHA256  $FFMPEG_TARBALL" | sha256sum -c --quiet - 2>/dev/null; then
  rm -f "$FFMPEG_TARBALL"
  log "fetching the FFmpeg $FFMPEG_VERSION source package"
  apt-get source --download-only "ffmpeg=$FFMPEG_DEB_VERSION" >/dev/null
  echo "$FFMPEG_SHA256  $FFMPEG_TARBALL" | sha256sum -c --quiet - || die "FFmpeg tarball checksum mismatch"
fi
if ! ls soundtouch_*.orig.tar.* >/dev/null 2>&1; then
  log "fetching the SoundTouch source package"
  apt-get source --download-only soundtouch >/dev/null
fi
log "set-up done"
