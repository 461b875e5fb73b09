#!/usr/bin/env bash
# Two clients behind two masquerading routers meet through the real master
# server and punch through both NATs.
#
#   test_nat_punch.sh NATLAB MASTER_BIN LAB_CLIENT MODE
#
# MODE: "together"  both punch as soon as the master server has answered them;
#       "held"      host B stays silent for a while, so host A's first HELLO
#                   datagrams reach router B unsolicited and must leave no trace;
#       "lossy"     together, with 20% of forwarded datagrams lost on each router.
# Exit code 77 (skipped) when labs cannot be built here.
set -uo pipefail

NATLAB=$1 MASTER_BIN=$2 CLIENT=$3 MODE=$4
readonly SKIP=77
readonly SESSION=0123456789abcdef
readonly MASTER_PORT=22999
readonly HOLD_MS=1500
readonly LOSS_PERCENT=20
readonly CLIENT_TIMEOUT_MS=30000
readonly STARTUP_TRIES=100 # of 0.1 s

"$NATLAB" check || exit $SKIP

LAB="vp${MODE:0:1}$$"
WORK=$(mktemp -d)
MASTER_PID=
cleanup() {
  [ -n "$MASTER_PID" ] && kill "$MASTER_PID" 2>/dev/null && wait "$MASTER_PID" 2>/dev/null
  "$NATLAB" down "$LAB"
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; for f in "$WORK"/*.log; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }

"$NATLAB" up "$LAB" || fail "lab did not come up"
eval "$("$NATLAB" info "$LAB")"
[ "$MODE" = lossy ] && { "$NATLAB" loss "$LAB" $LOSS_PERCENT || fail "loss not set"; }

ip netns exec "$NATLAB_NS_WAN" "$MASTER_BIN" --bind "$NATLAB_MASTER" --port $MASTER_PORT >"$WORK/master.log" 2>&1 &
MASTER_PID=$!
for _ in $(seq $STARTUP_TRIES); do
  grep -q "listening on $NATLAB_MASTER:$MASTER_PORT" "$WORK/master.log" && break
  sleep 0.1
done
grep -q "listening on" "$WORK/master.log" || fail "master server did not start"

HOLD_B=0
[ "$MODE" = held ] && HOLD_B=$HOLD_MS

ip netns exec "$NATLAB_NS_HOST_A" "$CLIENT" --master "$NATLAB_MASTER:$MASTER_PORT" --session $SESSION \
  --peer-host "$NATLAB_HOST_B" --peer-router "$NATLAB_ROUTER_B_WAN" --own-router "$NATLAB_ROUTER_A_WAN" \
  --timeout-ms $CLIENT_TIMEOUT_MS >"$WORK/a.log" 2>&1 &
A=$!
ip netns exec "$NATLAB_NS_HOST_B" "$CLIENT" --master "$NATLAB_MASTER:$MASTER_PORT" --session $SESSION \
  --peer-host "$NATLAB_HOST_A" --peer-router "$NATLAB_ROUTER_A_WAN" --own-router "$NATLAB_ROUTER_B_WAN" \
  --hold-ms $HOLD_B --timeout-ms $CLIENT_TIMEOUT_MS >"$WORK/b.log" 2>&1 &
B=$!
wait $A; RA=$?
wait $B; RB=$?
[ $RA -eq 0 ] && [ $RB -eq 0 ] || fail "client A exited $RA, client B exited $RB"
grep -q "paired session $SESSION" "$WORK/master.log" || fail "master server logged no pairing"

# Each side's external mapping is the one the master server saw: MASQUERADE kept the port.
ext_a=$(sed -n 's/.*peer internal .* external \(.*\)$/\1/p' "$WORK/b.log")
seen_a=$(sed -n 's/.*which saw this side as \(.*\)$/\1/p' "$WORK/a.log")
[ -n "$ext_a" ] && [ "$ext_a" = "$seen_a" ] || fail "host A's mapping: master saw '$ext_a', peer saw '$seen_a'"
ext_b=$(sed -n 's/.*peer internal .* external \(.*\)$/\1/p' "$WORK/a.log")
seen_b=$(sed -n 's/.*which saw this side as \(.*\)$/\1/p' "$WORK/b.log")
[ -n "$ext_b" ] && [ "$ext_b" = "$seen_b" ] || fail "host B's mapping: master saw '$ext_b', peer saw '$seen_b'"

cat "$WORK"/*.log
echo "PASSED ($MODE)"
