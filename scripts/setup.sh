#!/usr/bin/env bash
# Installs every Debian package Orvanta needs to build, run and test.
# Idempotent: when everything is present it says nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # program dependencies
  libmpg123-dev libopusfile-dev libopus-dev libogg-dev libvorbisidec-dev
  libflac-dev libwildmidi-dev freepats libsndfile1-dev libjansson-dev
  libinih-dev libcurl4-openssl-dev ca-certificates
  # console layer and desktop shell
  libsdl2-dev libx11-dev libasound2-dev libfreetype-dev libpng-dev fonts-dejavu-core fonts-wqy-microhei
  # tests and tools
  libgtest-dev libgmock-dev ffmpeg sox opus-tools vorbis-tools python3 openssl xvfb xauth xdotool
  # name-lookup tests: namespaces of their own (unshare, mount)
  util-linux mount
  # fuzz targets
  clang libclang-rt-dev
  # start-up tests that inject I/O errors
  strace
  # the program's compile for the console's 32-bit ARM target
  gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib
  # the window's sound through a real sound server (benchmark)
  pulseaudio pulseaudio-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
