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
readonly SESSION=0123456789abcdef
readonly HOLD_MS=1500
readonly LOSS_PERCENT=20
readonly CLIENT_TIMEOUT_MS=30000
source "$(dirname "$0")/lab_session.sh"

lab_open "$NATLAB" "vp${MODE:0:1}$$"
LOSS=
[ "$MODE" = lossy ] && LOSS=$LOSS_PERCENT
lab_up $LOSS
lab_start_master "$MASTER_BIN"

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
