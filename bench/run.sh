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
#      server in NAME-wan, sender in NAME-ha, receiver in NAME-hb; three runs;
#   3. the same lab with 20, 50 and 100 ms added to every WAN round trip (natlab.sh
#      delay), each on router queues of 10, 20 and 50 ms (natlab.sh rate's queue),
#      100,000,000 bytes: Velmora and a TCP copy (cubic, through a port
#      forwarded on router B) taking turns, three runs each (phase "delay"); then the
#      same again with net.core.rmem_max at 212992 (a default desktop kernel's limit;
#      set machine-wide for these runs and restored), with three loopback Velmora runs
#      under it too (phase "rmem");
#   4. 50 ms and 1% random loss each way (natlab.sh delay's loss: packet by packet, after
#      the kernel has cut joined runs apart), 20,000,000 bytes,
#      Velmora and TCP taking turns, three runs each (phase "loss");
#   5. the real programs (build's app/velmora) across the lab of 3, once per added round
#      trip, router queue and rmem_max setting (phase "gui"): bench/gui_transfer.sh drives them under
#      Xvfb as the end-to-end tests do, 50,000,000 bytes, the receiving person 5 s in the
#      save dialog; timed from Enter in that dialog to the last byte of the saved file,
#      against a TCP copy over the same routers (receiver's start to its last byte),
#      and from the save dialog's close (the toolkit's own time left out) to that byte;
#   6. fairness (phase "fair"): a TCP cubic bulk flow from host A to host B, and then a
#      Velmora transfer (50,000,000 bytes) beside it on the same 100 mbit/s egress at
#      +50 ms, on router queues of 150, 50 and 20 ms: TCP's rate while the transfer runs
#      against its rate before. On the 150 ms queue, deeper than LEDBAT's 100 ms target,
#      the transfer yields; on the shallower ones it takes about a fair share at most.
#   7. the received file's sync (phase "sync"): Velmora alone on loopback, 200,000,000 and
#      2,000,000,000 bytes (BENCH_SYNC_SIZES), three runs each: the last byte written to the
#      receiver's COMPLETE, which follows the sync of the file and of its folder.
#   8. a delay that swings (phase "swing"), as a Wi-Fi or mobile link's does: +50 ms, router
#      queues of 20 ms, every delay line holding each packet 0 to 40 ms more (a new level
#      every 50 ms, order kept), 100,000,000 bytes, Velmora and TCP taking turns, three runs
#      each: the median of the runs' Velmora / TCP at least 0.9;
#   9. a rate that falls (phase "fall"): +50 ms, 100 mbit/s with a router buffer of 3 s (a
#      modem's), falling to 10 mbit/s 8 s into a transfer of 150,000,000 bytes; pings from
#      host A to the master server every 100 ms go through the same queue: within 10 s of
#      the fall the delay they find added is under 150 ms, and stays so to the end. Also
#      20 mbit/s on a 500 ms buffer without a fall (50,000,000 bytes): the delay LEDBAT
#      keeps there, under its 100 ms target.
#   In phases 3, 4 and 8, and in the rmem phase's loopback runs, the receiving engine peer
#   answers the offer after a person's time (--answer-after; BENCH_ANSWER_MS, default
#   "3000 4000 5000", one value per run in turn), as a person in the save dialog does.
#   BENCH_PHASES (default "loopback sync lab delay rmem loss gui fair swing fall") picks phases, BENCH_DELAYS
#   (default "20 50 100") the added round trips, BENCH_QUEUES (default "10 20 50") the
#   router queues (ms) of phases 3 and 5, BENCH_FAIR_QUEUES (default "150 50 20") those of
#   phase 6 and BENCH_FAIR_SIZE (default 50000000) the bytes of its transfer (a longer
#   transfer shows where the window settles beside TCP, not how fast it got there),
#   BENCH_RUNS (default 3) the runs,
#   BENCH_GUI_RUNS (default 1) the runs of phase 5, BENCH_DIALOG_S (default 5) its time
#   in the save dialog.
# Every received file is checked against the sent one (SHA-256). A bench-watch process
# starts each receiver and samples the size of the file it writes every 10 ms, so all
# times count from the receiver's start on one clock:
#   total       receiver's start to its "COMPLETE" line (Velmora) or to the last byte
#               (ucat, TCP); for Velmora it includes the meeting at the master server
#               and the hole punching
#   data phase  first byte written to last byte written; rate = size / data phase (the
#               receiver creates its file, without a name or hidden beside the target, when
#               it answers, so a pause before the answer is not part of it)
#   last byte to COMPLETE  the received file's sync and naming
#   stall       a gap of 900 ms or more without the file growing within the data phase
#               (2 s under loss)
# Each Velmora end runs under /usr/bin/time -v: peak resident memory, and CPU seconds
# (user + system, whole process) per GB moved.
# MB = 1,000,000 bytes, GB = 1,000,000,000 bytes. Medians of the runs.
set -euo pipefail
set -m # every background job in a process group of its own, to be stopped as a whole

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac

readonly FILE_SIZE=200000000
readonly WAN_FILE_SIZE=100000000
readonly LOSS_FILE_SIZE=20000000
readonly WAN_DELAYS_MS=${BENCH_DELAYS:-20 50 100}
readonly WAN_QUEUES_MS=${BENCH_QUEUES:-10 20 50}
readonly LAB_QUEUE_MS=50 # the lab's router queue outside phases 3, 5 and 6
# Velmora / TCP to reach at an added round trip (ms): engine peers, data phase.
target_for_delay() { case $1 in 20) echo 0.95 ;; 50) echo 0.90 ;; *) echo 0.85 ;; esac; }
# The real programs, from the save dialog's close to the last byte.
gui_target_for_delay() { case $1 in 20 | 50) echo 0.90 ;; *) echo 0.85 ;; esac; }
readonly FAIR_DELAY_MS=50
readonly FAIR_QUEUES_MS=${BENCH_FAIR_QUEUES:-150 50 20}
readonly FAIR_FILE_SIZE=${BENCH_FAIR_SIZE:-50000000}
readonly FAIR_WARM_S=5     # TCP alone before its rate is taken
readonly FAIR_ALONE_S=8    # TCP's rate alone, over this long
readonly FAIR_SETTLE_MS=2000 # from the transfer's first byte to the start of TCP's rate beside it
readonly FAIR_SAMPLE_S=0.1
readonly FAIR_YIELD_TARGET=0.85  # TCP's share kept, where the queue is deeper than LEDBAT's target
readonly FAIR_SHARE_MIN=0.45     # where it is not: at least this much (the transfer takes about a fair share at most)
readonly LEDBAT_TARGET_MS=100
readonly LOSS_DELAY_MS=50
readonly LOSS_PERCENT=1                    # each way, host to host
readonly LOSS_STALL_MS=2000
readonly LOSS_TARGET=1.0
readonly GUI_FILE_SIZE=50000000
readonly SWING_DELAY_MS=50
readonly SWING_QUEUE_MS=20
readonly SWING_MS=40          # each delay line: 0 to this much more, a new level every 50 ms
readonly SWING_TARGET=0.90    # median of the runs' Velmora / TCP
readonly FALL_DELAY_MS=50
readonly FALL_RATE=10mbit     # from LAB_RATE
readonly FALL_QUEUE_MS=3000
readonly FALL_FILE_SIZE=150000000
readonly FALL_AFTER_MS=8000   # into the data phase
readonly FALL_MEET_MS=1300    # from the receiver's start to its first byte, about
readonly FALL_DRAIN_MS=10000  # from the fall on, the added delay must be under the limit
readonly FALL_LIMIT_MS=150
readonly KEEP_RATE=20mbit     # without a fall
readonly KEEP_QUEUE_MS=500
readonly KEEP_FILE_SIZE=50000000
readonly PING_INTERVAL_S=0.1
readonly PING_BASE_S=3        # pings before the transfer: the path's round trip without queue
readonly GUI_RUNS=${BENCH_GUI_RUNS:-1}
readonly GUI_DIALOG_S=${BENCH_DIALOG_S:-5}
readonly GUI_TIMEOUT_S=180   # one GUI transfer: from Enter to the last byte, at most
readonly GUI_WAIT_S=300      # the whole of one GUI run, meeting and clean-up included
read -r -a ANSWER_MS <<<"${BENCH_ANSWER_MS:-3000 4000 5000}"
readonly DEFAULT_RMEM_MAX=212992
readonly LAB_TCP_PORT=23001
readonly TCP_CONGESTION=cubic
PHASES=${BENCH_PHASES:-loopback sync lab delay rmem loss gui fair swing fall}
readonly RUNS=${BENCH_RUNS:-3}
readonly SYNC_SIZES=${BENCH_SYNC_SIZES:-200000000 2000000000}
readonly STALL_MS=900
readonly SAMPLE_MS=10
readonly TRANSFER_TIMEOUT_MS=180000 # one transfer, at most
readonly PEER_TIMEOUT_S=200         # an engine peer ends itself after this
readonly EXIT_WAIT_STEPS=300        # 30 s in steps of 0.1 s for a sender to exit
readonly START_WAIT_STEPS=100       # 10 s in steps of 0.1 s for a server to start
readonly LAB_RATE=100mbit
readonly LAB_RATE_BITS=100000000
readonly LAB_MASTER=198.18.0.1
readonly LAB_MASTER_PORT=22999 # built into the program: the gui phase meets there too
readonly MEMORY_LIMIT_KIB=65536
readonly TARGET_UCAT_RATIO=2
readonly TARGET_LINK_SHARE=0.90
readonly MASTER_LISTENING="velmora-master: listening on"

[ "$(id -u)" -eq 0 ] || { echo "bench: run as root (the NAT lab needs network namespaces)" >&2; exit 1; }

bash "$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
TARGETS=(bench-engine-peer velmora-master bench-ucat bench-tcp bench-watch natlab_delay)
[[ " $PHASES " != *" gui "* ]] || TARGETS+=(velmora)
cmake --build "$BUILD" --target "${TARGETS[@]}"

PEER=$BUILD/bench/bench-engine-peer
MASTER=$BUILD/master/velmora-master
UCAT=$BUILD/bench/bench-ucat
TCP=$BUILD/bench/bench-tcp
WATCH=$BUILD/bench/bench-watch
NATLAB=$ROOT/tests/lab/natlab.sh
VELMORA=$BUILD/app/velmora
GUI_TRANSFER=$ROOT/bench/gui_transfer.sh
TIME=/usr/bin/time
export NATLAB_DELAY_PROGRAM=$BUILD/tests/lab/natlab_delay

WORK=$(mktemp -d /var/tmp/velmora-bench.XXXXXX)
LAB="vbench$$"
LAB_UP=0
RMEM_MAX_SAVED=$(sysctl -n net.core.rmem_max)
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
  sysctl -qw net.core.rmem_max="$RMEM_MAX_SAVED" || true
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
  local proto=$1 port=$2 ns=${3:-} i pre=()
  [ -z "$ns" ] || pre=(ip netns exec "$ns")
  for i in $(seq "$START_WAIT_STEPS"); do
    [ -n "$("${pre[@]}" ss -Hln"$proto" "sport = :$port")" ] && return 0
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
      -v b="$CUR_SIZE" -v what="$2" 'BEGIN { printf "%.2f", (what == "user" ? u : u + s) / (b / 1e9) }'
}

check_copy() {
  local out=$1
  local got
  got=$(sha256sum "$out" | cut -d' ' -f1)
  rm -f "$out"
  [ "$got" = "$IN_SHA" ]
}

mbps() { awk -v b="$CUR_SIZE" -v ms="$1" 'BEGIN { printf "%.2f", b / 1e6 / (ms / 1000) }'; }
seconds() { awk -v ms="$1" 'BEGIN { print ms / 1000 }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

FAILURES=0
fail() { echo "bench: $*" >&2; FAILURES=$((FAILURES + 1)); }

# One Velmora transfer. Arguments: tag, master HOST:PORT, sender's namespace, receiver's
# namespace ("" for none), and the receiver's time before it answers the offer (ms, default
# 0). Appends to the V_* result arrays of the tag's kind.
velmora_run() {
  local tag=$1 master=$2 sns=$3 rns=$4 answer_ms=${5:-0}
  local out=$WORK/out-$tag.bin
  local session=$((100000 + RANDOM * 32768 + RANDOM))
  local spre=() rpre=()
  [ -z "$sns" ] || spre=(ip netns exec "$sns")
  [ -z "$rns" ] || rpre=(ip netns exec "$rns")
  rm -f "$out"
  start "${spre[@]}" "$TIME" -v -o "$WORK/$tag.snd.time" "$PEER" --master "$master" --session "$session" \
    --send "$IN" --timeout "$PEER_TIMEOUT_S" >"$WORK/$tag.snd.log" 2>&1
  local spid=$!
  start "${rpre[@]}" "$WATCH" --out "$out" --size "$CUR_SIZE" --log "$WORK/$tag.rcv.log" --line COMPLETE \
    --interval-ms "$SAMPLE_MS" --timeout-ms "$TRANSFER_TIMEOUT_MS" -- \
    "$TIME" -v -o "$WORK/$tag.rcv.time" "$PEER" --master "$master" --session "$session" \
    --receive "$out" --answer-after "$answer_ms" --timeout "$PEER_TIMEOUT_S" >"$WORK/$tag.watch" 2>"$WORK/$tag.watch.err"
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
  [ "$W_GAP" -lt "$CUR_STALL_MS" ] || stall=yes
  printf '  %-12s total %6.3f s (%s MB/s), answer after %4.1f s, first byte at %5.3f s, data phase %6.3f s (%s MB/s), longest gap %d ms, stall %s, sha256 ok\n' \
    "$tag" "$(seconds "$W_LINE")" "$(mbps "$W_LINE")" \
    "$(seconds "$answer_ms")" \
    "$(seconds "$W_FIRST")" "$(seconds "$data_ms")" \
    "$(mbps "$data_ms")" "$W_GAP" "$stall"
  printf '  %-12s last byte written to COMPLETE %d ms (the received file synced and named)\n' "" "$((W_LINE - W_FULL))"
  printf '  %-12s peak RSS sender %d KiB, receiver %d KiB; CPU s per GB sender %s (user %s), receiver %s (user %s)\n' \
    "" "$s_rss" "$r_rss" "$s_cpu" "$(cpu_per_gb "$WORK/$tag.snd.time" user)" \
    "$r_cpu" "$(cpu_per_gb "$WORK/$tag.rcv.time" user)"
  V_TOTAL+=("$(mbps "$W_LINE")")
  V_DATA+=("$(mbps "$data_ms")")
  V_TAIL+=("$((W_LINE - W_FULL))")
  V_STALLS+=("$stall")
  V_GAP+=("$W_GAP")
  V_RSS_S+=("$s_rss")
  V_RSS_R+=("$r_rss")
  V_CPU_S+=("$s_cpu")
  V_CPU_R+=("$r_cpu")
}

reset_velmora_results() {
  V_TOTAL=() V_DATA=() V_STALLS=() V_GAP=() V_RSS_S=() V_RSS_R=() V_CPU_S=() V_CPU_R=() V_TAIL=()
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
  B_GAP+=("$W_GAP")
  printf '  %-12s total %6.3f s (%s MB/s), first byte at %5.3f s, data phase %6.3f s (%s MB/s), longest gap %d ms, sha256 ok\n' \
    "$tag" "$(seconds "$W_FULL")" "$(mbps "$W_FULL")" \
    "$(seconds "$W_FIRST")" "$(seconds "$data_ms")" \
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
  start "$WATCH" --out "$out" --size "$CUR_SIZE" --stdout "$out" --hold-stdin --stop \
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

# A TCP copy: on loopback, or (with sender's and receiver's namespaces, the address and
# port to send to) across the lab.
tcp_run() {
  local tag=$1 out=$WORK/out-$1.bin port sns=${2:-} rns=${3:-} to=${4:-127.0.0.1}
  local spre=() rpre=()
  [ -z "$sns" ] || spre=(ip netns exec "$sns")
  [ -z "$rns" ] || rpre=(ip netns exec "$rns")
  if [ -n "$rns" ]; then port=$5; else port=$(free_port t); fi
  rm -f "$out"
  start "${rpre[@]}" "$WATCH" --out "$out" --size "$CUR_SIZE" --interval-ms "$SAMPLE_MS" --timeout-ms "$TRANSFER_TIMEOUT_MS" \
    -- "$TCP" recv "$port" "$out" >"$WORK/$tag.watch" 2>"$WORK/$tag.watch.err"
  local wpid=$!
  wait_bound t "$port" "$rns" || true
  start "${spre[@]}" "$TCP" send "$to" "$port" "$IN" $TCP_CONGESTION 2>"$WORK/$tag.snd.err"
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
head -c "$FILE_SIZE" /dev/urandom >"$WORK/in.bin"
# Picks the input file (its first SIZE bytes) and the stall limit for the next runs.
use_input() {
  CUR_SIZE=$1 CUR_STALL_MS=$2
  IN=$WORK/in-$1.bin
  [ -f "$IN" ] || head -c "$1" "$WORK/in.bin" >"$IN"
  IN_SHA=$(sha256sum "$IN" | cut -d' ' -f1)
}
has_phase() { [[ " $PHASES " == *" $1 "* ]]; }
# The receiving person's time in the save dialog for run $1 (from 1), in ms.
answer_ms() { echo "${ANSWER_MS[$((($1 - 1) % ${#ANSWER_MS[@]}))]}"; }
SUMMARY_LINES=()
summary() { SUMMARY_LINES+=("$1"); }

lab_up() {
  [ "$LAB_UP" -eq 0 ] || return 0
  bash "$NATLAB" up "$LAB" >/dev/null
  LAB_UP=1
  bash "$NATLAB" rate "$LAB" "$LAB_RATE" "$LAB_QUEUE_MS"
  start_master "$LAB-wan" "$LAB_MASTER" "$LAB_MASTER_PORT" "$WORK/master-lab.log"
  # TCP runs: router B forwards the copy's port to host B.
  ip netns exec "$LAB-rb" iptables -t nat -A PREROUTING -i wan0 -p tcp --dport $LAB_TCP_PORT -j DNAT --to-destination 198.18.2.2
  ip netns exec "$LAB-rb" iptables -I FORWARD 1 -i wan0 -p tcp --dport $LAB_TCP_PORT -j ACCEPT
}

# Velmora (the receiver answering after a person's time) and TCP taking turns across the
# lab as it is set now. Sets P_V, P_T (medians, data phase MB/s), P_GAP (longest Velmora
# gap), P_STALLS, P_RSS.
paired_runs() {
  local name=$1 run
  reset_velmora_results
  B_TOTAL=() B_DATA=() B_GAP=()
  for run in $(seq "$RUNS"); do
    velmora_run "$name-v$run" "$LAB_MASTER:$LAB_MASTER_PORT" "$LAB-ha" "$LAB-hb" "$(answer_ms "$run")"
    tcp_run "$name-t$run" "$LAB-ha" "$LAB-hb" 198.18.0.3 "$LAB_TCP_PORT"
  done
  P_V=$(median "${V_DATA[@]:-0}") P_T=$(median "${B_DATA[@]:-0}")
  P_GAP=$(max_of "${V_GAP[@]:-0}") P_TGAP=$(max_of "${B_GAP[@]:-0}")
  P_STALLS=$(printf '%s\n' "${V_STALLS[@]:-}" | grep -c yes || true)
  P_RSS=$(max_of "${V_RSS_S[@]:-0}" "${V_RSS_R[@]:-0}")
  P_VRUNS="${V_DATA[*]:-none}" P_TRUNS="${B_DATA[*]:-none}"
}

# The lab's routers at LAB_RATE with a queue of $1 ms.
set_queue() { bash "$NATLAB" rate "$LAB" "$LAB_RATE" "$1"; }

# The delay phase at the current rmem_max, over added round trips and router queues.
delay_phase() {
  local label=$1 d q target
  use_input "$WAN_FILE_SIZE" "$STALL_MS"
  for q in $WAN_QUEUES_MS; do
    set_queue "$q"
    for d in $WAN_DELAYS_MS; do
      target=$(target_for_delay "$d")
      echo "== NAT lab, $LAB_RATE, router queue $q ms, +$d ms round trip, $label: $CUR_SIZE bytes, $RUNS runs each"
      bash "$NATLAB" delay "$LAB" "$d"
      paired_runs "d$d-q$q-${label##* }"
      summary "  +$d ms, queue $q ms, $label: Velmora $P_V MB/s (runs $P_VRUNS), TCP $P_T MB/s (runs $P_TRUNS), ratio $(ratio "$P_V" "$P_T") (target $target: $(verdict "$(ratio "$P_V" "$P_T")" "$target")); longest gap $P_GAP ms, stalls $P_STALLS; peak RSS $P_RSS KiB"
      RSS_ALL+=("$P_RSS")
    done
  done
  bash "$NATLAB" delay "$LAB" 0
  set_queue "$LAB_QUEUE_MS"
}
RSS_ALL=()

# One transfer between the real programs across the lab, the person $GUI_DIALOG_S s in the
# save dialog. Appends the time from Enter to the last byte (MB/s) to G_V.
gui_run() {
  local tag=$1 line
  start bash "$GUI_TRANSFER" "$LAB" "$VELMORA" "$WATCH" "$IN" "$WORK/inbox" "$GUI_DIALOG_S" "$GUI_TIMEOUT_S" \
    >"$WORK/$tag.watch" 2>"$WORK/$tag.err"
  local pid=$! i rc=0
  for i in $(seq $((GUI_WAIT_S * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "bench: $tag did not end within $GUI_WAIT_S s; stopping it" >&2
    stop_group "$pid"
  fi
  wait "$pid" 2>/dev/null || rc=$?
  read_watch "$WORK/$tag.watch"
  if [ "$W_STATUS" != ok ] || [ "$W_FULL" -lt 0 ] || [ "$W_FIRST" -lt 0 ]; then
    fail "$tag: the real programs' transfer did not complete ($(cat "$WORK/$tag.watch")):"
    tail -5 "$WORK/$tag.err" >&2
    return 0
  fi
  # The time counts even when the file is whole but a program ends in an error: that is
  # a failure of its own.
  [ "$rc" -eq 0 ] || {
    fail "$tag: the file arrived but a program did not end well:"
    grep -m1 '^FAIL: ' "$WORK/$tag.err" >&2 || true
    tail -12 "$WORK/$tag.err" >&2
  }
  local closed
  closed=$(sed -n 's/^dialog-closed-ms //p' "$WORK/$tag.watch")
  [ -n "$closed" ] && [ "$closed" -ge 0 ] && [ "$closed" -lt "$W_FULL" ] || {
    fail "$tag: the save dialog's close was not seen"
    closed=0
  }
  printf '  %-12s Enter to dialog closed %5.3f s, to first byte %5.3f s, to last byte %6.3f s (%s MB/s), data phase %6.3f s (%s MB/s), longest gap %d ms%s\n' \
    "$tag" "$(seconds "$closed")" "$(seconds "$W_FIRST")" "$(seconds "$W_FULL")" \
    "$(mbps "$W_FULL")" "$(seconds "$((W_FULL - W_FIRST))")" "$(mbps "$((W_FULL - W_FIRST))")" \
    "$W_GAP" "$([ "$rc" -eq 0 ] && echo ", sha256 ok, both ends show success" || echo "")"
  G_V+=("$(mbps "$W_FULL")")
  G_VS+=("$(seconds "$W_FULL")")
  G_C+=("$(mbps "$((W_FULL - closed))")")
  G_CS+=("$(seconds "$closed")")
}

# The real programs and TCP taking turns at each added round trip and router queue, at the
# current rmem_max. The target counts from the save dialog's close.
gui_phase() {
  local label=$1 d q target run
  use_input "$GUI_FILE_SIZE" "$STALL_MS"
  for q in $WAN_QUEUES_MS; do
    set_queue "$q"
    for d in $WAN_DELAYS_MS; do
      target=$(gui_target_for_delay "$d")
      echo "== real programs, NAT lab, $LAB_RATE, router queue $q ms, +$d ms round trip, $label: $CUR_SIZE bytes, ${GUI_DIALOG_S} s in the save dialog, $GUI_RUNS run(s) each"
      bash "$NATLAB" delay "$LAB" "$d"
      G_V=() G_VS=() G_C=() G_CS=() B_TOTAL=() B_DATA=() B_GAP=()
      for run in $(seq "$GUI_RUNS"); do
        gui_run "g$d-q$q-${label##* }-v$run"
        tcp_run "g$d-q$q-${label##* }-t$run" "$LAB-ha" "$LAB-hb" 198.18.0.3 "$LAB_TCP_PORT"
      done
      local v t c
      v=$(median "${G_V[@]:-0}") t=$(median "${B_TOTAL[@]:-0}") c=$(median "${G_C[@]:-0}")
      summary "  +$d ms, queue $q ms, $label: Velmora $v MB/s (Enter to last byte, s: ${G_VS[*]:-none}), TCP $t MB/s (runs ${B_TOTAL[*]:-none}), ratio $(ratio "$v" "$t")"
      summary "    from the save dialog's close (Enter to close, s: ${G_CS[*]:-none}): Velmora $c MB/s, ratio $(ratio "$c" "$t") (target $target: $(verdict "$(ratio "$c" "$t")" "$target"))"
    done
  done
  bash "$NATLAB" delay "$LAB" 0
  set_queue "$LAB_QUEUE_MS"
}

# The size of a file, 0 while it does not exist.
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }
now_ms() { date +%s%3N; }

# TCP's bytes at time $2 (epoch ms) from a sampler's log ("ms size" lines): the last sample
# at or before it.
size_at() { awk -v t="$2" '$1 <= t { s = $2 } END { print s + 0 }' "$1"; }

# A TCP cubic bulk flow alone, then with a Velmora transfer beside it, on each router queue
# of FAIR_QUEUES_MS at +FAIR_DELAY_MS. TCP's rate beside the transfer counts from
# FAIR_SETTLE_MS after the transfer's first byte to its last.
fair_phase() {
  local q tcp_out=$WORK/fair-tcp.bin log=$WORK/fair-tcp.sizes
  use_input "$FAIR_FILE_SIZE" "$STALL_MS"
  bash "$NATLAB" delay "$LAB" "$FAIR_DELAY_MS"
  for q in $FAIR_QUEUES_MS; do
    set_queue "$q"
    echo "== fairness, NAT lab, $LAB_RATE, router queue $q ms, +$FAIR_DELAY_MS ms: TCP ($TCP_CONGESTION) alone, then a Velmora transfer of $CUR_SIZE bytes beside it"
    rm -f "$tcp_out"
    start ip netns exec "$LAB-hb" "$TCP" recv "$LAB_TCP_PORT" "$tcp_out" 2>"$WORK/fair-tcp.recv.err"
    local rpid=$!
    wait_bound t "$LAB_TCP_PORT" "$LAB-hb" || true
    start ip netns exec "$LAB-ha" "$TCP" send 198.18.0.3 "$LAB_TCP_PORT" /dev/zero $TCP_CONGESTION 2>"$WORK/fair-tcp.send.err"
    local spid=$!
    start bash -c "while :; do echo \"\$(date +%s%3N) \$(stat -c %s '$tcp_out' 2>/dev/null || echo 0)\"; sleep $FAIR_SAMPLE_S; done" >"$log"
    local sampler=$!
    sleep "$FAIR_WARM_S"
    local a0 a1 s0 s1
    a0=$(now_ms); s0=$(file_size "$tcp_out")
    sleep "$FAIR_ALONE_S"
    a1=$(now_ms); s1=$(file_size "$tcp_out")
    local alone
    alone=$(awk -v b=$((s1 - s0)) -v ms=$((a1 - a0)) 'BEGIN { printf "%.2f", b / 1e6 / (ms / 1000) }')
    local started
    started=$(now_ms)
    reset_velmora_results
    velmora_run "fair-q$q" "$LAB_MASTER:$LAB_MASTER_PORT" "$LAB-ha" "$LAB-hb" 0
    local beside=0 from to
    if [ "${#V_DATA[@]}" -gt 0 ]; then
      from=$((started + W_FIRST + FAIR_SETTLE_MS)) to=$((started + W_FULL))
      if [ "$to" -gt "$from" ]; then
        beside=$(awk -v b=$(($(size_at "$log" "$to") - $(size_at "$log" "$from"))) -v ms=$((to - from)) \
          'BEGIN { printf "%.2f", b / 1e6 / (ms / 1000) }')
      fi
    fi
    stop_group "$sampler"
    stop_group "$spid"
    stop_group "$rpid"
    rm -f "$tcp_out"
    local share verdict_text
    share=$(ratio "$beside" "$alone")
    if [ "$q" -gt "$LEDBAT_TARGET_MS" ]; then
      verdict_text="target at least $FAIR_YIELD_TARGET: $(verdict "$share" "$FAIR_YIELD_TARGET")"
    else
      verdict_text="target at least $FAIR_SHARE_MIN: $(verdict "$share" "$FAIR_SHARE_MIN")"
    fi
    summary "  queue $q ms: TCP alone $alone MB/s, beside the transfer $beside MB/s: kept $share ($verdict_text); Velmora ${V_DATA[*]:-none} MB/s data phase"
  done
  bash "$NATLAB" delay "$LAB" 0
  set_queue "$LAB_QUEUE_MS"
}

# 8. The swinging delay: Velmora and TCP taking turns; the target is on the median of the
# runs' ratios.
swing_phase() {
  use_input "$WAN_FILE_SIZE" "$STALL_MS"
  set_queue "$SWING_QUEUE_MS"
  echo "== NAT lab, $LAB_RATE, router queue $SWING_QUEUE_MS ms, +$SWING_DELAY_MS ms swinging by 0-$SWING_MS ms on every delay line: $CUR_SIZE bytes, $RUNS runs each"
  bash "$NATLAB" delay "$LAB" "$SWING_DELAY_MS" 0 "$SWING_MS"
  paired_runs swing
  local i ratios=()
  if [ "${#V_DATA[@]}" -eq "${#B_DATA[@]}" ]; then
    for i in "${!V_DATA[@]}"; do ratios+=("$(ratio "${V_DATA[$i]}" "${B_DATA[$i]}")"); done
  fi
  local m
  m=$(median "${ratios[@]:-0}")
  summary "Swinging delay (+$SWING_DELAY_MS ms, 0-$SWING_MS ms more on every delay line, queue $SWING_QUEUE_MS ms): Velmora runs $P_VRUNS MB/s, TCP runs $P_TRUNS MB/s, ratios ${ratios[*]:-none}, median $m (target $SWING_TARGET: $(verdict "$m" "$SWING_TARGET")); longest gap $P_GAP ms, stalls $P_STALLS"
  RSS_ALL+=("$P_RSS")
  bash "$NATLAB" delay "$LAB" 0
  set_queue "$LAB_QUEUE_MS"
}

# Pings from host A to the master server (through router A's shaped egress, the transfer's
# queue) into $1 until stopped: "[epoch seconds] ... time=MS ms" lines.
start_pings() { start ip netns exec "$LAB-ha" ping -D -n -i "$PING_INTERVAL_S" "$LAB_MASTER" >"$1" 2>/dev/null; }
# "epoch_ms rtt_ms" per reply of a ping log.
ping_samples() { sed -n 's/^\[\([0-9]*\)\.\([0-9]\{3\}\)[0-9]*\].* time=\([0-9.]*\) ms.*/\1\2 \3/p' "$1"; }

# 9. One transfer at RATE (queue QUEUE_MS) whose rate falls to AFTER (or "" for no fall)
# FALL_AFTER_MS into it, with pings through its queue. Arguments: tag, rate, queue (ms),
# rate after ("" for none), size.
fall_run() {
  local tag=$1 rate=$2 queue=$3 after=$4 size=$5
  use_input "$size" "$STALL_MS"
  bash "$NATLAB" rate "$LAB" "$rate" "$queue"
  local pings=$WORK/$tag.pings
  start_pings "$pings"
  local ppid=$!
  sleep "$PING_BASE_S"
  local base
  base=$(ping_samples "$pings" | awk 'NR == 1 || $2 < m { m = $2 } END { print m + 0 }')
  local started fall_at=$WORK/$tag.fall fpid=""
  started=$(now_ms)
  rm -f "$fall_at"
  if [ -n "$after" ]; then
    start bash -c "sleep $(awk -v ms=$((FALL_MEET_MS + FALL_AFTER_MS)) 'BEGIN { print ms / 1000 }'); bash '$NATLAB' rate '$LAB' '$after' '$queue'; date +%s%3N >'$fall_at'"
    fpid=$!
  fi
  reset_velmora_results
  velmora_run "$tag" "$LAB_MASTER:$LAB_MASTER_PORT" "$LAB-ha" "$LAB-hb" 0
  [ -z "$fpid" ] || wait_bounded "$fpid" || true
  stop_group "$ppid"
  bash "$NATLAB" rate "$LAB" "$LAB_RATE" "$LAB_QUEUE_MS"
  [ "${#V_DATA[@]}" -gt 0 ] || return 0
  local first=$((started + W_FIRST)) end=$((started + W_FULL)) fall from
  if [ -n "$after" ]; then
    [ -s "$fall_at" ] || { fail "$tag: the rate did not fall"; return 0; }
    fall=$(cat "$fall_at")
    from=$((fall + FALL_DRAIN_MS))
  else
    # Without a fall: the first FALL_DRAIN_MS take the place of the time before it.
    fall=$((first + FALL_DRAIN_MS))
    from=$fall
  fi
  # The added delay: before the fall (or over the first FALL_DRAIN_MS), the last time it was
  # at the limit or more, and from FALL_DRAIN_MS after the fall to the last byte.
  ping_samples "$pings" | awk -v base="$base" -v first="$first" -v fall="$fall" -v from="$from" -v end="$end" \
    -v limit="$FALL_LIMIT_MS" -v tag="$tag" -v falls="${after:+yes}" '
    function pct(a, n, p,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } return a[int((n - 1) * p) + 1] }
    $1 >= first && $1 < fall { b[++nb] = $2 - base }
    $1 >= fall && $1 <= end && $2 - base >= limit { last = $1 - fall }
    $1 >= from && $1 <= end { a[++na] = $2 - base; if ($2 - base > mx) mx = $2 - base }
    END {
      before = nb ? sprintf("%.0f-%.0f ms (median %.0f)", pct(b, nb, 0), pct(b, nb, 1), pct(b, nb, 0.5)) : "none"
      if (na == 0) { printf "%s|no pings|MISSED|never|\n", before; exit }
      then = sprintf("%.0f-%.0f ms (median %.0f, %d pings)", pct(a, na, 0), mx, pct(a, na, 0.5), na)
      printf "%s|%s|%s|%s|%s\n", before, then, (mx < limit ? "met" : "MISSED"), (last == "" ? "never" : sprintf("%.1f s", last / 1000)), falls
    }' >"$WORK/$tag.delay"
  local before then ok last
  IFS='|' read -r before then ok last _ <"$WORK/$tag.delay"
  if [ -n "$after" ]; then
    summary "  $tag: $rate, ${queue} ms buffer, falling to $after $(seconds $((fall - first))) s into the data phase: added delay before the fall $before; last at $FALL_LIMIT_MS ms or more: $last after the fall; from $(seconds "$FALL_DRAIN_MS") s after it to the last byte $then (target under $FALL_LIMIT_MS ms: $ok); Velmora ${V_DATA[*]} MB/s data phase"
  else
    summary "  $tag: $rate, ${queue} ms buffer, no fall: added delay over the first $(seconds "$FALL_DRAIN_MS") s $before; from then to the last byte $then (under $FALL_LIMIT_MS ms: $ok); Velmora ${V_DATA[*]} MB/s data phase"
  fi
}

fall_phase() {
  local run
  bash "$NATLAB" delay "$LAB" "$FALL_DELAY_MS"
  summary "Rate falls, +$FALL_DELAY_MS ms, pings from host A through router A's queue, added delay = ping round trip less its smallest before the transfer"
  for run in $(seq "$RUNS"); do
    echo "== rate fall, NAT lab, $LAB_RATE to $FALL_RATE, buffer $FALL_QUEUE_MS ms, +$FALL_DELAY_MS ms: $FALL_FILE_SIZE bytes, run $run"
    fall_run "fall-$run" "$LAB_RATE" "$FALL_QUEUE_MS" "$FALL_RATE" "$FALL_FILE_SIZE"
  done
  echo "== no fall, NAT lab, $KEEP_RATE, buffer $KEEP_QUEUE_MS ms, +$FALL_DELAY_MS ms: $KEEP_FILE_SIZE bytes"
  fall_run "keep" "$KEEP_RATE" "$KEEP_QUEUE_MS" "" "$KEEP_FILE_SIZE"
  bash "$NATLAB" delay "$LAB" 0
}

echo "bench: phases: $PHASES"
if has_phase loopback; then
use_input "$FILE_SIZE" "$STALL_MS"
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
RSS_ALL+=("$L_RSS_S" "$L_RSS_R")
stop_group "${GROUPS_STARTED[0]}"
summary "$(cat <<SUMMARY
loopback         data phase MB/s   total MB/s
  Velmora        $LV_DATA             $LV_TOTAL
  ucat (stock)   $LU_DATA             $LU_TOTAL
  TCP copy       $LT_DATA             $LT_TOTAL
  Velmora/ucat   $(ratio "$LV_DATA" "$LU_DATA")              $(ratio "$LV_TOTAL" "$LU_TOTAL")
  Velmora/TCP    $(ratio "$LV_DATA" "$LT_DATA")              $(ratio "$LV_TOTAL" "$LT_TOTAL")
  Velmora runs with a stall of ${STALL_MS} ms or more: $L_STALLS of ${#V_STALLS[@]} (longest gap ${L_GAP} ms)
  Velmora CPU s per GB: sender $L_CPU_S, receiver $L_CPU_R; peak RSS sender $L_RSS_S KiB, receiver $L_RSS_R KiB
  Velmora last byte written to COMPLETE (sync and name): median $(median "${V_TAIL[@]}") ms (runs ${V_TAIL[*]})
  loopback data phase >= ${TARGET_UCAT_RATIO}x ucat:   $(verdict "$(ratio "$LV_DATA" "$LU_DATA")" "$TARGET_UCAT_RATIO")
  loopback total >= ${TARGET_UCAT_RATIO}x ucat:        $(verdict "$(ratio "$LV_TOTAL" "$LU_TOTAL")" "$TARGET_UCAT_RATIO")
  no loopback stall:                 $([ "$L_STALLS" -eq 0 ] && echo met || echo MISSED)
SUMMARY
)"
fi

if has_phase sync; then
# The received file's sync: Velmora alone on loopback at each size of BENCH_SYNC_SIZES, from
# the last byte written to the receiver's COMPLETE, which comes once the file is synced and
# under its name; the received files lie in WORK (/var/tmp), on the disk.
start_master "" 127.0.0.1 0 "$WORK/master-sync.log"
SYNC_MASTER=${GROUPS_STARTED[-1]}
for size in $SYNC_SIZES; do
  [ "$(stat -c %s "$WORK/in.bin")" -ge "$size" ] || head -c "$size" /dev/urandom >"$WORK/in.bin"
  use_input "$size" "$STALL_MS"
  echo "== sync: $size bytes on loopback, $RUNS Velmora runs"
  reset_velmora_results
  for run in $(seq "$RUNS"); do
    velmora_run "sync-$size-$run" "127.0.0.1:$MASTER_PORT" "" ""
    rm -f "$WORK/out-sync-$size-$run.bin"
  done
  summary "  sync, $size bytes on loopback: data phase $(median "${V_DATA[@]:-0}") MB/s (runs ${V_DATA[*]:-none}), last byte written to COMPLETE median $(median "${V_TAIL[@]:-0}") ms (runs ${V_TAIL[*]:-none}), peak RSS sender $(max_of "${V_RSS_S[@]:-0}") KiB, receiver $(max_of "${V_RSS_R[@]:-0}") KiB"
  RSS_ALL+=("$(max_of "${V_RSS_S[@]:-0}")" "$(max_of "${V_RSS_R[@]:-0}")")
  rm -f "$IN"
done
stop_group "$SYNC_MASTER"
fi

if has_phase lab; then
# 2. Across the NAT lab.
use_input "$FILE_SIZE" "$STALL_MS"
echo "== NAT lab $LAB: WAN shaped to $LAB_RATE, $RUNS runs"
lab_up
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

RSS_ALL+=("$N_RSS_S" "$N_RSS_R")
summary "$(cat <<SUMMARY
NAT lab ($LAB_RATE)
  Velmora        $N_DATA MB/s data phase ($N_SHARE_DATA of the link), $N_TOTAL MB/s total ($N_SHARE_TOTAL of the link)
  runs with a stall: $N_STALLS of ${#V_STALLS[@]}
  Velmora CPU s per GB: sender $N_CPU_S, receiver $N_CPU_R; peak RSS sender $N_RSS_S KiB, receiver $N_RSS_R KiB
  NAT lab >= $TARGET_LINK_SHARE of the link (data): $(verdict "$N_SHARE_DATA" "$TARGET_LINK_SHARE")
SUMMARY
)"
fi

# 3. Added round trips, at this machine's rmem_max and at a default desktop kernel's.
if has_phase delay || has_phase rmem; then
  lab_up
  summary "NAT lab ($LAB_RATE) with added round trips, data phase, Velmora / TCP ($TCP_CONGESTION)"
fi
has_phase delay && delay_phase "rmem_max $RMEM_MAX_SAVED"
if has_phase rmem; then
  sysctl -qw net.core.rmem_max=$DEFAULT_RMEM_MAX
  delay_phase "rmem_max $DEFAULT_RMEM_MAX"
  use_input "$FILE_SIZE" "$STALL_MS"
  echo "== loopback, rmem_max $DEFAULT_RMEM_MAX: $CUR_SIZE bytes, $RUNS Velmora runs"
  start_master "" 127.0.0.1 0 "$WORK/master-loopback2.log"
  reset_velmora_results
  for run in $(seq "$RUNS"); do velmora_run "lo-rmem-$run" "127.0.0.1:$MASTER_PORT" "" "" "$(answer_ms "$run")"; done
  RSS_ALL+=("$(max_of "${V_RSS_S[@]:-0}" "${V_RSS_R[@]:-0}")")
  summary "  loopback, rmem_max $DEFAULT_RMEM_MAX: Velmora $(median "${V_DATA[@]:-0}") MB/s data phase (runs ${V_DATA[*]:-none}), longest gap $(max_of "${V_GAP[@]:-0}") ms, stalls $(printf '%s\n' "${V_STALLS[@]:-}" | grep -c yes || true)"
  sysctl -qw net.core.rmem_max="$RMEM_MAX_SAVED"
fi

# 4. Loss.
if has_phase loss; then
  lab_up
  use_input "$LOSS_FILE_SIZE" "$LOSS_STALL_MS"
  echo "== NAT lab, $LAB_RATE, +$LOSS_DELAY_MS ms, ${LOSS_PERCENT}% loss each way: $CUR_SIZE bytes, $RUNS runs each"
  bash "$NATLAB" delay "$LAB" "$LOSS_DELAY_MS" "$LOSS_PERCENT"
  paired_runs loss
  bash "$NATLAB" delay "$LAB" 0
  RSS_ALL+=("$P_RSS")
  summary "NAT lab, +$LOSS_DELAY_MS ms, ${LOSS_PERCENT}% loss each way: Velmora $P_V MB/s (runs $P_VRUNS), TCP $P_T MB/s (runs $P_TRUNS), ratio $(ratio "$P_V" "$P_T") (target $LOSS_TARGET: $(verdict "$(ratio "$P_V" "$P_T")" "$LOSS_TARGET")); longest Velmora gap $P_GAP ms (TCP $P_TGAP ms), runs with a gap of ${LOSS_STALL_MS} ms or more: $P_STALLS (target none: $([ "$P_STALLS" -eq 0 ] && echo met || echo MISSED))"
fi

# 5. The real programs.
if has_phase gui; then
  lab_up
  # The program's master server is "localhost" on its built-in port: in the lab's hosts
  # that name is the lab's master server.
  bash "$NATLAB" hosts "$LAB" localhost
  mkdir -p "$WORK/inbox"
  summary "Real programs across the lab ($LAB_RATE), ${GUI_DIALOG_S} s in the save dialog, $GUI_FILE_SIZE bytes, medians of $GUI_RUNS: Enter (and the save dialog's close) to last byte, Velmora / TCP ($TCP_CONGESTION, receiver's start to last byte)"
  gui_phase "rmem_max $RMEM_MAX_SAVED"
  sysctl -qw net.core.rmem_max=$DEFAULT_RMEM_MAX
  gui_phase "rmem_max $DEFAULT_RMEM_MAX"
  sysctl -qw net.core.rmem_max="$RMEM_MAX_SAVED"
fi

# 6. Fairness beside a TCP bulk flow.
if has_phase fair; then
  lab_up
  summary "Fairness: TCP ($TCP_CONGESTION) bulk flow and a Velmora transfer on one $LAB_RATE egress at +$FAIR_DELAY_MS ms"
  fair_phase
fi

# 8. A delay that swings.
if has_phase swing; then
  lab_up
  swing_phase
fi

# 9. A rate that falls under a deep buffer.
if has_phase fall; then
  lab_up
  fall_phase
fi

RSS_MAX=$(max_of "${RSS_ALL[@]:-0}")
echo
echo "== summary (medians of $RUNS; MB = 10^6 bytes)"
printf '%s\n' "${SUMMARY_LINES[@]}"
[ "${#RSS_ALL[@]}" -eq 0 ] || echo "peak RSS < 64 MiB ($RSS_MAX KiB at most): $(verdict "$((MEMORY_LIMIT_KIB - 1))" "$RSS_MAX")"

[ "$FAILURES" -eq 0 ] || { echo "bench: $FAILURES transfer(s) failed" >&2; exit 1; }
