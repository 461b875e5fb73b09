#!/usr/bin/env bash
# Two transfer engines on one LAN behind a router with hairpin NAT (natlab.sh
# hairpin), each made to fix a different address of the other: host A's
# greetings to host B's external address and host B's greetings to host A's
# internal address are dropped, so A fixes B's internal address and B fixes A's
# external (hairpinned) one. Each side's connection then reaches the other from
# the address the other did not fix; the file must still arrive whole.
#
#   test_engine_hairpin.sh NATLAB MASTER_BIN ENGINE_PEER
#
# Exit code 77 when labs cannot be built here.
set -uo pipefail

NATLAB=$1 MASTER_BIN=$2 PEER=$3
readonly RUNS=4
readonly SIZE=2000000
readonly PEER_TIMEOUT_S=120
readonly HELLO_IP_LENGTH=40 # a HELLO's 12 bytes with the UDP and IPv4 headers
LAB_LOG_NOISE="Sending PROTO\|timed out, retrying"
source "$(dirname "$0")/lab_session.sh"

lab_open "$NATLAB" "vh$$"
"$LAB_NATLAB" hairpin "$LAB" || fail "hairpin lab did not come up"
eval "$("$LAB_NATLAB" info "$LAB")"
ip netns exec "$NATLAB_NS_HOST_A" iptables -A OUTPUT -p udp -d "$NATLAB_ROUTER_A_WAN" \
  -m length --length $HELLO_IP_LENGTH -j DROP || fail "drop rule on host A"
ip netns exec "$NATLAB_NS_HOST_B" iptables -A OUTPUT -p udp -d "$NATLAB_HOST_A" \
  -m length --length $HELLO_IP_LENGTH -j DROP || fail "drop rule on host B"
lab_start_master "$MASTER_BIN"

head -c $SIZE /dev/urandom >"$WORK/in.bin"

for run in $(seq $RUNS); do
  session=$((9000 + run))
  # The sending side alternates between the two hosts.
  if [ $((run % 2)) -eq 1 ]; then role_a=(--send "$WORK/in.bin") role_b=(--receive "$WORK/out.bin")
  else role_a=(--receive "$WORK/out.bin") role_b=(--send "$WORK/in.bin"); fi
  rm -f "$WORK/out.bin" "$WORK/a.log" "$WORK/b.log"
  ip netns exec "$NATLAB_NS_HOST_A" "$PEER" --master "$NATLAB_MASTER:$MASTER_PORT" --session $session \
    "${role_a[@]}" --debug --timeout $PEER_TIMEOUT_S >"$WORK/a.log" 2>&1 &
  A=$!
  ip netns exec "$NATLAB_NS_HOST_B" "$PEER" --master "$NATLAB_MASTER:$MASTER_PORT" --session $session \
    "${role_b[@]}" --debug --timeout $PEER_TIMEOUT_S >"$WORK/b.log" 2>&1 &
  B=$!
  wait $A; RA=$?
  wait $B; RB=$?
  [ $RA -eq 0 ] && [ $RB -eq 0 ] || fail "run $run: engines exited with $RA and $RB"

  # The two sides disagree, as intended.
  peer_a=$(sed -n 's/^NetThread::Entry: Peer address is //p' "$WORK/a.log")
  peer_b=$(sed -n 's/^NetThread::Entry: Peer address is //p' "$WORK/b.log")
  case "$peer_a" in "$NATLAB_HOST_B":*) ;; *) fail "run $run: host A's peer address is '$peer_a'" ;; esac
  case "$peer_b" in "$NATLAB_ROUTER_A_WAN":*) ;; *) fail "run $run: host B's peer address is '$peer_b'" ;; esac

  grep -q "^COMPLETE" "$WORK/a.log" && grep -q "^COMPLETE" "$WORK/b.log" || fail "run $run: no completion"
  grep -q "^EXIT 0 stop-ms" "$WORK/a.log" && grep -q "^EXIT 0 stop-ms" "$WORK/b.log" || fail "run $run: exit codes"
  cmp -s "$WORK/in.bin" "$WORK/out.bin" || fail "run $run: received file differs"
  echo "run $run: $SIZE bytes identical (A fixed $peer_a, B fixed $peer_b)"
done
echo "PASSED"
