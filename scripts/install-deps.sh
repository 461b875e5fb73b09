#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Velmora need.
# Run as root on Debian 12. Safe to run again: it installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libwxgtk3.2-dev libglib2.0-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  ca-certificates
  xvfb xauth xdotool xclip imagemagick x11-utils
  iproute2 iptables procps psmisc
  binutils-mingw-w64-x86-64
  dbus
  time
  tesseract-ocr tesseract-ocr-eng
  libnetfilter-queue-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The libutp sources come as an npm package: any working npm client will do.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
