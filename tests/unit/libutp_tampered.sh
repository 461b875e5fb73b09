#!/usr/bin/env bash
# A copy of the verified libutp package with one changed byte must be refused,
# with a message that names the checksum; the genuine package must pass.
set -euo pipefail
cmake=$1 script=$2 tarball=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" -DLIBUTP_TARBALL="$tarball" -P "$script" >/dev/null

cp "$tarball" "$work/utp-native-2.5.3.tgz"
printf '\x00' | dd of="$work/utp-native-2.5.3.tgz" bs=1 seek=100 conv=notrunc status=none
if "$cmake" -DLIBUTP_TARBALL="$work/utp-native-2.5.3.tgz" -P "$script" >"$work/out" 2>&1; then
  echo "tampered package was accepted"; exit 1
fi
tr -s " \n" "  " <"$work/out" | grep -q "failed its checksum check" || { cat "$work/out"; exit 1; }
echo "tampered package refused"
