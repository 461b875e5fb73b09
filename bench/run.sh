#!/usr/bin/env bash
# Velmora's transfer benchmark.
#
#   bash bench/run.sh [BUILD_DIR]      (default BUILD_DIR: build-bench)
#
# Builds what it needs, then moves one file of random bytes (200,000,000 bytes)
#   1. on loopback: between two engine peers met through a master server on
#      127.0.0.1, with libutp's stock ucat (listener with -l, sender reading the file
#      from its standard input), and with a plain TCP copy; the three take turns, three
#      runs each;
#   2. across the NAT lab with both routers' WAN egress shaped to 100 mbit/s: master
#      server in NAME-wan, sender in NAME-ha, receiver in NAME-hb; three runs.
# Every received file is checked against the sent one (SHA-256). A bench-watch process
# starts each receiver and samples the size of the file it writes every 10 ms, so all
# times count from the receiver's start on one clock:
#   total       receiver's start to its "COMPLETE" line (Velmora) or to the last byte
#               (ucat, TCP); for Velmora it includes the meeting at the master server
#               and the hole punching
#   data phase  first byte written to last byte written; rate = size / data phase
#   stall       a gap of 900 ms or more without the file growing within the data phase
# Each Velmora end runs under /usr/bin/time -v: peak resident memory, and CPU seconds
# (user + system, whole process) per GB moved.
# MB = 1,000,000 bytes, GB = 1,000,000,000 bytes. Medians of the runs.
set -euo pipefail
set -m # every background job in a process group of its own, to be stopped as a whole

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac

readonly FILE_SIZE=200000000
readonly RUNS=3
readonly STALL_MS=900
readonly SAMPLE_MS=10
readonly TRANSFER_TIMEOUT_MS=180000 # one transfer, at most
readonly PEER_TIMEOUT_S=200         # an engine peer ends itself after this
readonly EXIT_WAIT_STEPS=300        # 30 s in steps of 0.1 s for a sender to exit
readonly START_WAIT_STEPS=100       # 10 s in steps of 0.1 s for a server to start
readonly LAB_RATE=100mbit
readonly LAB_RATE_BITS=100000000
readonly LAB_MASTER=198.18.0.1
readonly LAB_MASTER_PORT=22999
readonly MEMORY_LIMIT_KIB=65536
readonly TARGET_UCAT_RATIO=2
readonly TARGET_LINK_SHARE=0.90
readonly MASTER_LISTENING="velmora-master: listening on"

[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (the NAT lab needs network namespaces)" >&2; exit 1; }

bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target bench-engine-peer velmora-master bench-ucat bench-tcp bench-watch

PEER=$BUILD/bench/bench-engine-peer
MASTER=$BUILD/master/velmora-master
UCAT=$BUILD/bench/bench-ucat
TCP=$BUILD/bench/bench-tcp
WATCH=$BUILD/bench/bench-watch
NATLAB=$ROOT/tests/lab/natlab.sh
TIME=/usr/bin/time

WORK=$(mktemp -d /var/tmp/velmora-bench.XXXXXX)
LAB="vbench$$"
LAB_UP=0
GROUPS_STARTED=()

stop_group() {
  local pid=$1 i
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for i in $(seq 20); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${GROUPS_STARTED[@]}"; do stop_group "$pid"; done
  [ "$LAB_UP" -eq 0 ] || bash "$NATLAB" down "$LAB" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts "$@" in the background, in a process group of its own; its id is in $!.
start() {
  "$@" &
  GROUPS_STARTED+=($!)
}

# Waits (bounded) for a background process to end.
wait_bounded() {
  local pid=$1 i
  for i in $(seq "$EXIT_WAIT_STEPS"); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  echo "bench: process $pid did not end; stopping it" >&2
  stop_group "$pid"
  return 1
}

# A local port nobody listens on (proto: u for UDP, t for TCP).
free_port() {
  local proto=$1 i p
  for i in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    [ -z "$(ss -Hln"$proto" "sport = :$p")" ] && { echo "$p"; return 0; }
  done
  echo "bench: no free port" >&2
  return 1
}

wait_bound() {
  local proto=$1 port=$2 i
  for i in $(seq "$START_WAIT_STEPS"); do
    [ -n "$(ss -Hln"$proto" "sport = :$port")" ] && return 0
    sleep 0.02
  done
  echo "bench: nothing listens on port $port" >&2
  return 1
}

# Starts a master server (optionally in a namespace: NS or "") and sets MASTER_PORT.
start_master() {
  local ns=$1 bind=$2 port=$3 log=$4 i
  if [ -n "$ns" ]; then
    start ip netns exec "$ns" "$MASTER" --bind "$bind" --port "$port" >"$log" 2>&1
  else
    start "$MASTER" --bind "$bind" --port "$port" >"$log" 2>&1
  fi
  for i in $(seq "$START_WAIT_STEPS"); do
    if grep -q "$MASTER_LISTENING" "$log"; then
      MASTER_PORT=$(sed -n "s/^$MASTER_LISTENING [0-9.]*:\([0-9]*\).*/\1/p" "$log")
      return 0
    fi
    sleep 0.1
  done
  echo "bench: the master server did not start" >&2
  cat "$log" >&2
  return 1
}

# Reads bench-watch's line into W_FIRST, W_FULL, W_LINE, W_GAP, W_STATUS.
read_watch() {
  local _a _b _c _d _e _f _g
  read -r _a W_FIRST _b W_FULL _c W_LINE _d _ _e W_GAP _f _ _g W_STATUS <"$1" || W_STATUS=missing
}

time_field() { sed -n "s/^\s*$2: //p" "$1"; }

# CPU seconds per GB moved from a /usr/bin/time -v report: "total" (user + system) or "user".
cpu_per_gb() {
  awk -v u="$(time_field "$1" "User time (seconds)")" -v s="$(time_field "$1" "System time (seconds)")" \
      -v b="$FILE_SIZE" -v what="$2" 'BEGIN { printf "%.2f", (what == "user" ? u : u + s) / (b / 1e9) }'
}

check_copy() {
  local out=$1
  local got
  got=$(sha256sum "$out" | cut -d' ' -f1)
  rm -f "$out"
  [ "$got" = "$IN_SHA" ]
}

mbps() { awk -v b="$FILE_SIZE" -v ms="$1" 'BEGIN { printf "%.1f", b / 1e6 / (ms / 1000) }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

FAILURES=0
fail() { echo "bench: $*" >&2; FAILURES=$((FAILURES + 1)); }

# One Velmora transfer. Arguments: tag, master HOST:PORT, sender's namespace, receiver's
# namespace ("" for none). Appends to the V_* result arrays of the tag's kind.
velmora_run() {
  local tag=$1 master=$2 sns=$3 rns=$4
  local out=$WORK/out-$tag.bin
  local session=$((100000 + RANDOM * 32768 + RANDOM))
  local spre=() rpre=()
  [ -z "$sns" ] || spre=(ip netns exec "$sns")
  [ -z "$rns" ] || rpre=(ip netns exec "$rns")
  rm -f "$out"
  start "${spre[@]}" "$TIME" -v -o "$WORK/$tag.snd.time" "$PEER" --master "$master" --session "$session" \
    --send "$IN" --timeout "$PEER_TIMEOUT_S" >"$WORK/$tag.snd.log" 2>&1
  local spid=$!
  start "${rpre[@]}" "$WATCH" --out "$out" --size "$FILE_SIZE" --log "$WORK/$tag.rcv.log" --line COMPLETE \
    --interval-ms "$SAMPLE_MS" --timeout-ms "$TRANSFER_TIMEOUT_MS" -- \
    "$TIME" -v -o "$WORK/$tag.rcv.time" "$PEER" --master "$master" --session "$session" \
    --receive "$out" --timeout "$PEER_TIMEOUT_S" >"$WORK/$tag.watch" 2>"$WORK/$tag.watch.err"
  local wpid=$!
  wait "$wpid" || true
  wait_bounded "$spid" || true
  read_watch "$WORK/$tag.watch"
  if [ "$W_STATUS" != ok ] || [ "$W_FULL" -lt 0 ] || [ "$W_FIRST" -lt 0 ]; then
    fail "$tag: Velmora transfer did not complete ($(cat "$WORK/$tag.watch")); receiver said:"
    tail -5 "$WORK/$tag.rcv.log" >&2
    return 0
  fi
  check_copy "$out" || { fail "$tag: received file differs"; return 0; }

  local data_ms=$((W_FULL - W_FIRST))
  local s_rss r_rss s_cpu r_cpu
  s_rss=$(time_field "$WORK/$tag.snd.time" "Maximum resident set size (kbytes)")
  r_rss=$(time_field "$WORK/$tag.rcv.time" "Maximum resident set size (kbytes)")
  s_cpu=$(cpu_per_gb "$WORK/$tag.snd.time" total) r_cpu=$(cpu_per_gb "$WORK/$tag.rcv.time" total)
  local stall=no
  [ "$W_GAP" -lt "$STALL_MS" ] || stall=yes
  printf '  %-12s total %6.3f s (%s MB/s), first byte at %5.3f s, data phase %6.3f s (%s MB/s), longest gap %d ms, stall %s, sha256 ok\n' \
    "$tag" "$(awk -v m="$W_LINE" 'BEGIN { print m / 1000 }')" "$(mbps "$W_LINE")" \
    "$(awk -v m="$W_FIRST" 'BEGIN { print m / 1000 }')" "$(awk -v m="$data_ms" 'BEGIN { print m / 1000 }')" \
    "$(mbps "$data_ms")" "$W_GAP" "$stall"
  printf '  %-12s peak RSS sender %d KiB, receiver %d KiB; CPU s per GB sender %s (user %s), receiver %s (user %s)\n' \
    "" "$s_rss" "$r_rss" "$s_cpu" "$(cpu_per_gb "$WORK/$tag.snd.time" user)" \
    "$r_cpu" "$(cpu_per_gb "$WORK/$tag.rcv.time" user)"
  V_TOTAL+=("$(mbps "$W_LINE")")
  V_DATA+=("$(mbps "$data_ms")")
  V_STALLS+=("$stall")
  V_GAP+=("$W_GAP")
  V_RSS_S+=("$s_rss")
  V_RSS_R+=("$r_rss")
  V_CPU_S+=("$s_cpu")
  V_CPU_R+=("$r_cpu")
}

reset_velmora_results() {
  V_TOTAL=() V_DATA=() V_STALLS=() V_GAP=() V_RSS_S=() V_RSS_R=() V_CPU_S=() V_CPU_R=()
}

# Baseline transfers on loopback, timed the same way. Appends to B_TOTAL / B_DATA / B_GAP.
baseline_report() {
  local tag=$1 out=$2
  read_watch "$WORK/$tag.watch"
  if [ "$W_STATUS" != ok ] || [ "$W_FIRST" -lt 0 ]; then
    fail "$tag: transfer did not complete ($(cat "$WORK/$tag.watch"))"
    return 1
  fi
  check_copy "$out" || { fail "$tag: received file differs"; return 1; }
  local data_ms=$((W_FULL - W_FIRST))
  printf '  %-12s total %6.3f s (%s MB/s), first byte at %5.3f s, data phase %6.3f s (%s MB/s), longest gap %d ms, sha256 ok\n' \
    "$tag" "$(awk -v m="$W_FULL" 'BEGIN { print m / 1000 }')" "$(mbps "$W_FULL")" \
    "$(awk -v m="$W_FIRST" 'BEGIN { print m / 1000 }')" "$(awk -v m="$data_ms" 'BEGIN { print m / 1000 }')" \
    "$(mbps "$data_ms")" "$W_GAP"
  B_TOTAL+=("$(mbps "$W_FULL")")
  B_DATA+=("$(mbps "$data_ms")")
}

ucat_run() {
  local tag=$1 out=$WORK/out-$1.bin port
  port=$(free_port u)
  rm -f "$out"
  # The listener's standard input stays open and empty: it sends nothing back, and it
  # would end at its end of input. It is stopped once the whole file has arrived.
  start "$WATCH" --out "$out" --size "$FILE_SIZE" --stdout "$out" --hold-stdin --stop \
    --interval-ms "$SAMPLE_MS" --timeout-ms "$TRANSFER_TIMEOUT_MS" -- "$UCAT" -l -p "$port" \
    >"$WORK/$tag.watch" 2>"$WORK/$tag.watch.err"
  local wpid=$!
  wait_bound u "$port" || true
  start "$UCAT" -n 127.0.0.1 "$port" <"$IN" >/dev/null 2>"$WORK/$tag.snd.err"
  local spid=$!
  wait "$wpid" || true
  stop_group "$spid" # it waits for the listener's end of stream, which never comes
  { wait "$spid"; } 2>/dev/null || true
  baseline_report "$tag" "$out" || true
}

tcp_run() {
  local tag=$1 out=$WORK/out-$1.bin port
  port=$(free_port t)
  rm -f "$out"
  start "$WATCH" --out "$out" --size "$FILE_SIZE" --interval-ms "$SAMPLE_MS" --timeout-ms "$TRANSFER_TIMEOUT_MS" \
    -- "$TCP" recv "$port" "$out" >"$WORK/$tag.watch" 2>"$WORK/$tag.watch.err"
  local wpid=$!
  wait_bound t "$port" || true
  start "$TCP" send 127.0.0.1 "$port" "$IN" 2>"$WORK/$tag.snd.err"
  local spid=$!
  wait "$wpid" || true
  wait_bounded "$spid" || true
  baseline_report "$tag" "$out" || true
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { if awk -v v="$1" -v t="$2" 'BEGIN { exit !(v >= t) }'; then echo met; else echo MISSED; fi; }
max_of() { printf '%s\n' "$@" | sort -g | tail -1; }

echo "bench: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), kernel $(uname -r)"
echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg); net.core.rmem_max $(sysctl -n net.core.rmem_max), rmem_default $(sysctl -n net.core.rmem_default)"
IN=$WORK/in.bin
head -c "$FILE_SIZE" /dev/urandom >"$IN"
IN_SHA=$(sha256sum "$IN" | cut -d' ' -f1)

# 1. Loopback.
echo "== loopback: $FILE_SIZE bytes, $RUNS runs each, taking turns"
start_master "" 127.0.0.1 0 "$WORK/master-loopback.log"
reset_velmora_results
UCAT_TOTAL=() UCAT_DATA=() TCP_TOTAL=() TCP_DATA=()
for run in $(seq "$RUNS"); do
  velmora_run "velmora-$run" "127.0.0.1:$MASTER_PORT" "" ""
  B_TOTAL=() B_DATA=()
  ucat_run "ucat-$run"
  UCAT_TOTAL+=("${B_TOTAL[@]}") UCAT_DATA+=("${B_DATA[@]}")
  B_TOTAL=() B_DATA=()
  tcp_run "tcp-$run"
  TCP_TOTAL+=("${B_TOTAL[@]}") TCP_DATA+=("${B_DATA[@]}")
done
[ "${#V_DATA[@]}" -gt 0 ] && [ "${#UCAT_DATA[@]}" -gt 0 ] && [ "${#TCP_DATA[@]}" -gt 0 ] || { fail "no complete loopback runs"; exit 1; }
LV_TOTAL=$(median "${V_TOTAL[@]}") LV_DATA=$(median "${V_DATA[@]}")
LU_TOTAL=$(median "${UCAT_TOTAL[@]}") LU_DATA=$(median "${UCAT_DATA[@]}")
LT_TOTAL=$(median "${TCP_TOTAL[@]}") LT_DATA=$(median "${TCP_DATA[@]}")
L_STALLS=$(printf '%s\n' "${V_STALLS[@]}" | grep -c yes || true)
L_RSS_S=$(max_of "${V_RSS_S[@]}") L_RSS_R=$(max_of "${V_RSS_R[@]}")
L_CPU_S=$(median "${V_CPU_S[@]}") L_CPU_R=$(median "${V_CPU_R[@]}")
L_GAP=$(max_of "${V_GAP[@]}")

# 2. Across the NAT lab.
echo "== NAT lab $LAB: WAN shaped to $LAB_RATE, $RUNS runs"
bash "$NATLAB" up "$LAB" >/dev/null
LAB_UP=1
bash "$NATLAB" rate "$LAB" "$LAB_RATE"
start_master "$LAB-wan" "$LAB_MASTER" "$LAB_MASTER_PORT" "$WORK/master-lab.log"
reset_velmora_results
for run in $(seq "$RUNS"); do
  velmora_run "nat-$run" "$LAB_MASTER:$LAB_MASTER_PORT" "$LAB-ha" "$LAB-hb"
done
[ "${#V_DATA[@]}" -gt 0 ] || { fail "no complete NAT lab runs"; exit 1; }
N_TOTAL=$(median "${V_TOTAL[@]}") N_DATA=$(median "${V_DATA[@]}")
N_SHARE_DATA=$(awk -v r="$N_DATA" -v l="$LAB_RATE_BITS" 'BEGIN { printf "%.3f", r * 8e6 / l }')
N_SHARE_TOTAL=$(awk -v r="$N_TOTAL" -v l="$LAB_RATE_BITS" 'BEGIN { printf "%.3f", r * 8e6 / l }')
N_STALLS=$(printf '%s\n' "${V_STALLS[@]}" | grep -c yes || true)
N_RSS_S=$(max_of "${V_RSS_S[@]}") N_RSS_R=$(max_of "${V_RSS_R[@]}")
N_CPU_S=$(median "${V_CPU_S[@]}") N_CPU_R=$(median "${V_CPU_R[@]}")

RSS_MAX=$(max_of "$L_RSS_S" "$L_RSS_R" "$N_RSS_S" "$N_RSS_R")
cat <<SUMMARY

== summary (medians of $RUNS; MB = 10^6 bytes)
loopback         data phase MB/s   total MB/s
  Velmora        $LV_DATA             $LV_TOTAL
  ucat (stock)   $LU_DATA             $LU_TOTAL
  TCP copy       $LT_DATA             $LT_TOTAL
  Velmora/ucat   $(ratio "$LV_DATA" "$LU_DATA")              $(ratio "$LV_TOTAL" "$LU_TOTAL")
  Velmora/TCP    $(ratio "$LV_DATA" "$LT_DATA")              $(ratio "$LV_TOTAL" "$LT_TOTAL")
  Velmora runs with a stall of ${STALL_MS} ms or more: $L_STALLS of ${#V_STALLS[@]} (longest gap ${L_GAP} ms)
  Velmora CPU s per GB: sender $L_CPU_S, receiver $L_CPU_R; peak RSS sender $L_RSS_S KiB, receiver $L_RSS_R KiB
NAT lab ($LAB_RATE)
  Velmora        $N_DATA MB/s data phase ($N_SHARE_DATA of the link), $N_TOTAL MB/s total ($N_SHARE_TOTAL of the link)
  runs with a stall: $N_STALLS of ${#V_STALLS[@]}
  Velmora CPU s per GB: sender $N_CPU_S, receiver $N_CPU_R; peak RSS sender $N_RSS_S KiB, receiver $N_RSS_R KiB
targets
  loopback data phase >= ${TARGET_UCAT_RATIO}x ucat:   $(verdict "$(ratio "$LV_DATA" "$LU_DATA")" "$TARGET_UCAT_RATIO")
  loopback total >= ${TARGET_UCAT_RATIO}x ucat:        $(verdict "$(ratio "$LV_TOTAL" "$LU_TOTAL")" "$TARGET_UCAT_RATIO")
  no loopback stall:                 $([ "$L_STALLS" -eq 0 ] && echo met || echo MISSED)
  NAT lab >= $TARGET_LINK_SHARE of the link (data): $(verdict "$N_SHARE_DATA" "$TARGET_LINK_SHARE")
  peak RSS < 64 MiB:                 $(verdict "$((MEMORY_LIMIT_KIB - 1))" "$RSS_MAX")
SUMMARY

[ "$FAILURES" -eq 0 ] || { echo "bench: $FAILURES transfer(s) failed" >&2; exit 1; }
