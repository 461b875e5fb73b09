#!/usr/bin/env bash
# The sender's completion means that the receiver has the whole file: two
# transfer engines across the NAT lab, host A sending to host B.
#
#   test_engine_endings.sh NATLAB MASTER_BIN ENGINE_PEER MODE
#
# MODE: "dropped"   every datagram toward host B is dropped from the offer on: the
#                   sender never completes and reports the lost connection, and so
#                   does the receiver;
#       "diskfull"  the receiver's target lies in a 1 MiB tmpfs and the file is 1.3 MB:
#                   the receiver cannot write it, and the sender reports an error;
#       "slow"      both routers shape their WAN to a slow rate: the file arrives whole,
#                   and the sender's completion never comes before the receiver's;
#       "closedatonce" the receiver's program is closed as soon as the file has arrived
#                   (its box closed at once), and its orderly ends (uTP ST_FIN) are dropped
#                   until a second after that: it resends them, and the sender completes;
#       "lostanswer" the sender's first answer to the receiver's connection request (the
#                   first uTP ST_STATE toward host B) is lost: the receiver asks again, and
#                   the file arrives whole.
# Exit code 77 when labs cannot be built here.
set -uo pipefail

NATLAB=$1 MASTER_BIN=$2 PEER=$3 MODE=$4
readonly PEER_TIMEOUT_S=120
readonly SILENCE_MS=5000 # the receiver's shortened wait for a silent sender
readonly SLOW_RATE=2mbit
readonly SMALL_DISK=1m
readonly LOST="ERROR ERROR_UTPSOCKET_UNKNOWN Connection lost during transmission"
readonly OFFER_WAIT_S=30
readonly END_DROP_AFTER_STOP_S=1 # the receiver's orderly ends dropped this long after it stopped
readonly ORDERLY_END_LIMIT_MS=5000 # the receiver's wait for its end to be acknowledged (UtpDriver.cpp)
readonly STOP_SLACK_MS=1000
# The first byte of a uTP datagram: its type in the high nibble, version 1 in the low one.
readonly UTP_ST_FIN=0x11
readonly UTP_ST_STATE=0x21
readonly UTP_ST_SYN=0x41
readonly FIRST_PACKET_QUOTA=60 # bytes: more than one answer (48 bytes with its headers), less than two
LAB_LOG_NOISE="Sending PROTO\|timed out, retrying"
source "$(dirname "$0")/lab_session.sh"

case "$MODE" in
  dropped) SIZE=1000 ;; # one packet: the library takes it all at once
  diskfull) SIZE=1300000 ;;
  slow) SIZE=1000000 ;;
  closedatonce | lostanswer) SIZE=2000000 ;;
  *) echo "unknown mode $MODE" >&2; exit 2 ;;
esac

lab_open "$NATLAB" "vn${MODE:0:1}$$"
lab_up
lab_start_master "$MASTER_BIN"
[ "$MODE" = slow ] && { "$NATLAB" rate "$LAB" $SLOW_RATE || fail "rate not set"; }

head -c $SIZE /dev/urandom >"$WORK/in.bin"
TARGET_DIR=$WORK
if [ "$MODE" = diskfull ]; then
  TARGET_DIR=$WORK/small
  mkdir -p "$TARGET_DIR"
  mount -t tmpfs -o size=$SMALL_DISK velmora-small "$TARGET_DIR" ||
    { echo "SKIP: no small disk here: \"mount -t tmpfs -o size=$SMALL_DISK velmora-small $TARGET_DIR\" failed (its error above)" >&2; exit $SKIP; }
  trap 'umount "$TARGET_DIR" 2>/dev/null; lab_cleanup' EXIT
fi

peer() { # namespace log options...
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$PEER" --master "$NATLAB_MASTER:$MASTER_PORT" --session 5001 --debug --times \
    --timeout $PEER_TIMEOUT_S "$@" >"$WORK/$log" 2>&1 &
}

# Waits until a line matching the pattern is in the peer's log: at most the seconds given,
# and no longer than the peer (its process id) runs.
wait_line() { # log pattern seconds pid
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q "$2" "$WORK/$1" && return 0
    kill -0 "$4" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "$2" "$WORK/$1"
}

# The first byte of a datagram's UDP payload, for the u32 match.
utp_type() { echo "0>>22&0x3C@8>>24=$1"; }
in_rb() { ip netns exec "$NATLAB_NS_ROUTER_B" "$@"; }
rule_packets() { # chain rule-number: packets the rule has matched
  in_rb iptables -L FORWARD -v -x -n --line-numbers | awk -v n="$1" '$1 == n { print $2 }'
}
if [ "$MODE" = closedatonce ] || [ "$MODE" = lostanswer ]; then
  # Each datagram leaves its host alone, so that the routers' rules see every one of them.
  for ns in "$NATLAB_NS_HOST_A" "$NATLAB_NS_HOST_B"; do
    ip -n "$ns" link set eth0 gso_max_segs 1 || fail "segment offload not limited"
  done
fi
B_EXTRA=()
case "$MODE" in
  closedatonce)
    in_rb iptables -I FORWARD 1 -i lan0 -p udp -m u32 --u32 "$(utp_type $UTP_ST_FIN)" -j DROP || fail "drop not set"
    B_EXTRA=(--stop-after-end 0)
    ;;
  lostanswer)
    in_rb iptables -I FORWARD 1 -o lan0 -p udp -m u32 --u32 "$(utp_type $UTP_ST_STATE)" \
      -m quota --quota $FIRST_PACKET_QUOTA -j DROP || fail "drop not set"
    in_rb iptables -I FORWARD 2 -i lan0 -p udp -m u32 --u32 "$(utp_type $UTP_ST_SYN)" || fail "count not set"
    ;;
esac

peer "$NATLAB_NS_HOST_A" a.log --send "$WORK/in.bin"
A=$!
peer "$NATLAB_NS_HOST_B" b.log --receive "$TARGET_DIR/out.bin" --silence-limit $SILENCE_MS --answer-after 1000 \
  "${B_EXTRA[@]}"
B=$!

if [ "$MODE" = closedatonce ]; then
  wait_line b.log "^COMPLETE" $PEER_TIMEOUT_S $B || fail "the receiver did not complete"
  sleep $END_DROP_AFTER_STOP_S
  fins=$(rule_packets 1)
  in_rb iptables -D FORWARD 1 || fail "drop not removed"
  [ "${fins:-0}" -gt 0 ] || fail "no orderly end was dropped"
  echo "orderly ends dropped: $fins"
fi

if [ "$MODE" = dropped ]; then
  wait_line b.log "^OFFER " $OFFER_WAIT_S $B || fail "no offer"
  in_rb iptables -I FORWARD 1 -o lan0 -j DROP || fail "drop not set"
fi

wait $A; RA=$?
wait $B; RB=$?
[ $RA -eq 0 ] && [ $RB -eq 0 ] || fail "engines exited with $RA and $RB"

completed() { grep -q "^COMPLETE" "$WORK/$1"; }
error_at() { sed -n 's/^AT \([0-9]*\) ERROR .*/\1/p' "$WORK/$1" | tail -1; }
last_error() { grep "^ERROR " "$WORK/$1" | tail -1; }
case "$MODE" in
  dropped)
    completed a.log && fail "the sender completed"
    [ "$(last_error a.log)" = "$LOST" ] || fail "sender's error is '$(last_error a.log)'"
    [ "$(last_error b.log)" = "$LOST" ] || fail "receiver's error is '$(last_error b.log)'"
    echo "receiver's error at $(error_at b.log) ms, sender's at $(error_at a.log) ms"
    ;;
  diskfull)
    completed a.log && fail "the sender completed"
    [ -n "$(last_error a.log)" ] || fail "the sender reported no error"
    [ "$(last_error b.log)" = "ERROR ERROR_FILE_WRITE Unable to write to file. The disk may be full" ] \
      || fail "receiver's error is '$(last_error b.log)'"
    echo "receiver's error at $(error_at b.log) ms, sender's at $(error_at a.log) ms"
    ;;
  slow)
    completed a.log && completed b.log || fail "no completion"
    cmp -s "$WORK/in.bin" "$WORK/out.bin" || fail "received file differs"
    at_a=$(sed -n 's/^AT \([0-9]*\) COMPLETE$/\1/p' "$WORK/a.log")
    at_b=$(sed -n 's/^AT \([0-9]*\) COMPLETE$/\1/p' "$WORK/b.log")
    [ -n "$at_a" ] && [ -n "$at_b" ] || fail "no completion times"
    [ "$at_a" -ge "$at_b" ] || fail "the sender completed at $at_a ms, before the receiver at $at_b ms"
    echo "receiver completed at $at_b ms, sender at $at_a ms"
    ;;
  closedatonce)
    completed b.log || fail "the receiver did not complete"
    cmp -s "$WORK/in.bin" "$WORK/out.bin" || fail "received file differs"
    completed a.log || fail "the sender did not complete: '$(last_error a.log)'"
    [ -z "$(last_error a.log)$(last_error b.log)" ] || fail "errors reported"
    stop_ms=$(sed -n 's/^EXIT 0 stop-ms \([0-9]*\)$/\1/p' "$WORK/b.log")
    [ -n "$stop_ms" ] || fail "no stop time"
    [ "$stop_ms" -le $((ORDERLY_END_LIMIT_MS + STOP_SLACK_MS)) ] || fail "the receiver took $stop_ms ms to stop"
    echo "the receiver's thread ended $stop_ms ms after the stop; the sender completed"
    ;;
  lostanswer)
    completed a.log && completed b.log || fail "no completion"
    cmp -s "$WORK/in.bin" "$WORK/out.bin" || fail "received file differs"
    dropped=$(rule_packets 1) syns=$(rule_packets 2)
    [ "$dropped" = 1 ] || fail "$dropped answers dropped"
    [ "${syns:-0}" -ge 2 ] || fail "the receiver sent its request $syns times"
    echo "one answer dropped; the receiver sent its request $syns times"
    ;;
esac
echo "PASSED"
