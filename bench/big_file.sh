#!/usr/bin/env bash
# One transfer of a sparse file larger than 4 GiB between two engines on loopback:
# the size in the offer, the progress counts and the completion test must all hold
# 64-bit values. Prints the rate and whether the received file is identical.
#
#   bash bench/big_file.sh [BUILD_DIR]      (default BUILD_DIR: build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac

readonly SIZE=$(( (4 << 30) + 12345 )) # just over 4 GiB
readonly PEER_TIMEOUT_S=600
readonly START_WAIT_STEPS=100 # of 0.1 s

bash "$ROOT/scripts/install-deps.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target bench-engine-peer velmora-master >/dev/null

WORK=$(mktemp -d)
MASTER_PID=
cleanup() {
  [ -n "$MASTER_PID" ] && kill "$MASTER_PID" 2>/dev/null && wait "$MASTER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/master/velmora-master" --bind 127.0.0.1 --port 0 >"$WORK/master.log" 2>&1 &
MASTER_PID=$!
for _ in $(seq $START_WAIT_STEPS); do grep -q "listening on" "$WORK/master.log" && break; sleep 0.1; done
PORT=$(sed -n 's/^velmora-master: listening on 127.0.0.1://p' "$WORK/master.log")
[ -n "$PORT" ] || { echo "master server did not start" >&2; exit 1; }

# Sparse, with a few written regions so that misplaced bytes would show.
truncate -s $SIZE "$WORK/in.bin"
for offset in 0 $((1 << 30)) $(( (4 << 30) - 100 )) $((SIZE - 4096)); do
  head -c 4096 /dev/urandom | dd of="$WORK/in.bin" bs=1 seek=$offset conv=notrunc status=none
done

PEER="$BUILD/bench/bench-engine-peer"
start=$(date +%s.%N)
"$PEER" --master 127.0.0.1:$PORT --session 4242 --send "$WORK/in.bin" --timeout $PEER_TIMEOUT_S >"$WORK/s.log" 2>&1 &
SENDER=$!
"$PEER" --master 127.0.0.1:$PORT --session 4242 --receive "$WORK/out.bin" --timeout $PEER_TIMEOUT_S >"$WORK/r.log" 2>&1
wait $SENDER
end=$(date +%s.%N)

grep -q "^OFFER $SIZE 0 in.bin$" "$WORK/r.log" || { echo "offer did not carry $SIZE"; cat "$WORK/r.log"; exit 1; }
grep -q "^COMPLETE$" "$WORK/r.log" && grep -q "^COMPLETE$" "$WORK/s.log" || { echo "no completion"; exit 1; }
last_rx=$(grep "^PROGRESS " "$WORK/r.log" | tail -1 | cut -d' ' -f2)
last_tx=$(grep "^PROGRESS " "$WORK/s.log" | tail -1 | cut -d' ' -f2)
cmp "$WORK/in.bin" "$WORK/out.bin" || { echo "received file differs"; exit 1; }
awk -v s=$SIZE -v a=$start -v b=$end -v rx=$last_rx -v tx=$last_tx 'BEGIN {
  printf "%.0f bytes identical in %.1f s (%.1f MB/s, meeting included); last progress counts: sender %.0f, receiver %.0f\n", s, b - a, s / (b - a) / 1e6, tx, rx }'
