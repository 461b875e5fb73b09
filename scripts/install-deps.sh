#!/usr/bin/env bash
# Installs the Debian packages Velmora needs. Run as root on Debian 12. Safe
# to run again: it installs only what is missing.
#
#   bash scripts/install-deps.sh run   # building and running the program and the master server
#   bash scripts/install-deps.sh       # that, and what the tests, benchmarks and fuzzing add
set -euo pipefail

# Building (the libutp sources come as an npm package, below, and our corrections
# to them are applied with patch) and running; scripts/run.sh looks for a master
# server with ss. The program finds its master server by the host name built
# into it, "localhost" unless built otherwise: a minimal system without
# /etc/hosts resolves that name only through libnss-myhostname, which adds
# itself to /etc/nsswitch.conf when installed (no package ships /etc/hosts).
RUN_PACKAGES=(
  build-essential cmake pkg-config ninja-build patch
  libwxgtk3.2-dev libglib2.0-dev libx11-dev
  ca-certificates
  iproute2
  libnss-myhostname
)

# The tests (googletest, X servers driven by xdotool, pictures read by OCR,
# the NAT lab, MinGW's windres, a private D-Bus), the benchmarks (pings through the
# lab's queue) and fuzzing.
TEST_PACKAGES=(
  libgtest-dev googletest
  clang libclang-rt-14-dev
  xvfb xauth xdotool xclip imagemagick x11-utils
  iptables procps psmisc
  binutils-mingw-w64-x86-64
  dbus
  time
  tesseract-ocr tesseract-ocr-eng
  libnetfilter-queue-dev
  iputils-ping
)

case "${1:-all}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [run|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Any working npm client will do.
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
