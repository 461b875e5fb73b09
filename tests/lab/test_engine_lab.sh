#!/usr/bin/env bash
# Two transfer engines, each behind its own masquerading router, meet through
# the real master server, punch through both NATs and carry a file over uTP.
#
#   test_engine_lab.sh NATLAB MASTER_BIN ENGINE_PEER MODE
#
# MODE: "clean"  one transfer; each engine must fix the other's external address
#                as the other's router maps it;
#       "lossy"  ten transfers with 2% of forwarded datagrams lost on each router.
# Every received file must be byte-identical. Exit code 77 when labs cannot be built here.
set -uo pipefail

NATLAB=$1 MASTER_BIN=$2 PEER=$3 MODE=$4
readonly LOSS_PERCENT=2
readonly PEER_TIMEOUT_S=120
# The engines' debug lines that only repeat themselves stay out of a failure's logs.
LAB_LOG_NOISE="Sending PROTO\|timed out, retrying"
source "$(dirname "$0")/lab_session.sh"

case "$MODE" in
  clean) RUNS=1 SIZE=3000000 LOSS= ;;
  lossy) RUNS=10 SIZE=2000000 LOSS=$LOSS_PERCENT ;;
  *) echo "unknown mode $MODE" >&2; exit 2 ;;
esac

lab_open "$NATLAB" "ve${MODE:0:1}$$"
lab_up $LOSS
lab_start_master "$MASTER_BIN"

head -c $SIZE /dev/urandom >"$WORK/in.bin"

for run in $(seq $RUNS); do
  session=$((4000 + run))
  rm -f "$WORK/out.bin" "$WORK/a.log" "$WORK/b.log"
  ip netns exec "$NATLAB_NS_HOST_A" "$PEER" --master "$NATLAB_MASTER:$MASTER_PORT" --session $session \
    --send "$WORK/in.bin" --debug --timeout $PEER_TIMEOUT_S >"$WORK/a.log" 2>&1 &
  A=$!
  ip netns exec "$NATLAB_NS_HOST_B" "$PEER" --master "$NATLAB_MASTER:$MASTER_PORT" --session $session \
    --receive "$WORK/out.bin" --debug --timeout $PEER_TIMEOUT_S >"$WORK/b.log" 2>&1 &
  B=$!
  wait $A; RA=$?
  wait $B; RB=$?
  [ $RA -eq 0 ] && [ $RB -eq 0 ] || fail "run $run: engines exited with $RA and $RB"
  grep -q "^COMPLETE" "$WORK/a.log" && grep -q "^COMPLETE" "$WORK/b.log" || fail "run $run: no completion"
  grep -q "^EXIT 0 stop-ms" "$WORK/a.log" && grep -q "^EXIT 0 stop-ms" "$WORK/b.log" || fail "run $run: exit codes"
  cmp -s "$WORK/in.bin" "$WORK/out.bin" || fail "run $run: received file differs"

  if [ "$MODE" = clean ]; then
    # Each side's peer address is the other's router with the port it mapped, as the
    # master server saw it.
    peer_a=$(sed -n 's/^NetThread::Entry: Peer address is //p' "$WORK/a.log")
    peer_b=$(sed -n 's/^NetThread::Entry: Peer address is //p' "$WORK/b.log")
    case "$peer_a" in "$NATLAB_ROUTER_B_WAN":*) ;; *) fail "host A's peer address is '$peer_a'" ;; esac
    case "$peer_b" in "$NATLAB_ROUTER_A_WAN":*) ;; *) fail "host B's peer address is '$peer_b'" ;; esac
    pairing=$(grep "paired session" "$WORK/master.log" | tail -1)
    [[ "$pairing" == *"$peer_a "* && "$pairing" == *"$peer_b "* ]] || fail "pairing '$pairing' lacks $peer_a or $peer_b"
  fi
  echo "run $run: $SIZE bytes identical"
done
echo "PASSED"
