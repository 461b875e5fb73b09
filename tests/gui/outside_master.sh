#!/usr/bin/env bash
# A master server already runs on 127.0.0.1:22999, as scripts/run.sh leaves
# one, when the tests start: the tests pass and never reach it. The whole
# test runs in a network namespace of its own (so it can take port 22999
# without meeting a user's master server), with a socket folder for its X
# servers and a folder for named network namespaces of its own (a mount
# namespace), and in it, side by side:
#   - a real transfer between two programs, run by the end-to-end test's
#     script as the suite runs it;
#   - a sender and a receiver of the same session started as the GUI tests
#     start their programs: through that outside master server they would meet.
# Afterwards the outside master server has paired nothing and has not
# received a single datagram.
#
#   outside_master.sh VELMORA MASTER E2E_TRANSFER_SCRIPT
set -u
VELMORA=$1 MASTER=$2 TRANSFER=$3

readonly SKIP=77
readonly OUTSIDE_PORT=22999
readonly STARTUP_TRIES=100     # of 0.1 s
readonly MEETING_WINDOW=8      # seconds the pair has to meet through the outside master server
readonly TRANSFER_LIMIT=240    # seconds for the end-to-end transfer test
readonly NULL_SESSION_CODE=000-000-000-000-00N

if [ -z "${VELMORA_OUTSIDE_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: no network and mount namespaces here: they need root" >&2
    exit $SKIP
  fi
  if ! err=$(unshare --net --mount true 2>&1); then
    echo "SKIP: no network and mount namespaces here: \"unshare --net --mount true\" failed: $err" >&2
    exit $SKIP
  fi
  exec env VELMORA_OUTSIDE_NAMESPACE=1 unshare --net --mount -- bash "$0" "$@"
fi

# In the namespaces of this test: mounts made here stay here.
mount -t tmpfs -o mode=1777 velmora-x11 /tmp/.X11-unix || exit 1
mkdir -p /run/netns && mount -t tmpfs velmora-netns /run/netns || exit 1
ip link set lo up || exit 1

source "$(dirname "$0")/xvfb_session.sh"

# Datagrams delivered to sockets of this namespace: the master server's is
# the only UDP socket in it.
udp_datagrams_in() {
  awk '$1 == "Udp:" && !seen { for (i = 1; i <= NF; i++) col[$i] = i; seen = 1; next }
       $1 == "Udp:" { print $col["InDatagrams"] }' /proc/net/snmp
}

OUTSIDE_LOG="$GUI_TMP/outside-master.log"
"$MASTER" --bind 127.0.0.1 --port $OUTSIDE_PORT >"$OUTSIDE_LOG" 2>&1 &
GUI_PIDS+=($!)
poll $((STARTUP_TRIES / 10)) grep -q "listening on 127.0.0.1:$OUTSIDE_PORT" "$OUTSIDE_LOG" ||
  fail "the outside master server did not start: $(cat "$OUTSIDE_LOG")"

outside_paired() {
  grep -q "paired" "$OUTSIDE_LOG"
}

bash "$TRANSFER" "$VELMORA" "$MASTER" size=1 >"$GUI_TMP/transfer.log" 2>&1 &
TRANSFER_PID=$!
GUI_PIDS+=("$TRANSFER_PID")

start_xvfb
gui_private_network
echo "x" >"$GUI_TMP/a.bin"
"${GUI_NET[@]}" "$VELMORA" -file "$GUI_TMP/a.bin" -sendcode -nullsession -debug >"$GUI_TMP/sender.log" 2>&1 &
SENDER=$!
GUI_PIDS+=("$SENDER")
box=$(wait_window "^Velmora: Send a file$") || fail "no code message box"
send_keys "$box" Return
sdlg=$(wait_other_window "^Velmora: Send a file$" "$box") || fail "no sending dialog"
"${GUI_NET[@]}" "$VELMORA" -url "$NULL_SESSION_CODE" >"$GUI_TMP/receiver.log" 2>&1 &
RECEIVER=$!
GUI_PIDS+=("$RECEIVER")
rdlg=$(wait_window "^Velmora: Receive a file$") || fail "no receiving dialog"

# Both announce session 0 now; met, the receiver would be asked where to save.
poll $MEETING_WINDOW outside_paired && fail "the pair met through the outside master server: $(cat "$OUTSIDE_LOG")"
no_window "$DISPLAY" "^Velmora: Save file$" || fail "the pair met: the receiver was offered the file"
send_keys "$rdlg" Escape
wait_exit "$RECEIVER" 10 || fail "receiver did not end after Cancel"
[ "$EXIT_RC" = 0 ] || fail "receiver ended with $EXIT_RC"
# A person presses Escape again when a press is not taken; so does this test,
# and says so: once in many runs a press was not taken.
send_keys "$sdlg" Escape
presses=1
until wait_exit "$SENDER" 5; do
  [ "$presses" -lt 3 ] ||
    fail "sender did not end after Cancel (its dialog $(xwininfo -id "$sdlg" 2>/dev/null | awk '/Map State:/ {print $3}' || echo gone); it said: $(tail -n 20 "$GUI_TMP/sender.log"))"
  echo "sender still running 5 s after Escape; pressing it again" >&2
  send_keys "$sdlg" Escape 2>/dev/null || true
  presses=$((presses + 1))
done
[ "$EXIT_RC" = 0 ] || fail "sender ended with $EXIT_RC"

wait_exit "$TRANSFER_PID" $TRANSFER_LIMIT || fail "the transfer test did not end"
[ "$EXIT_RC" = 0 ] ||
  fail "the transfer test ended with $EXIT_RC: $(grep -m1 '^FAIL: ' "$GUI_TMP/transfer.log"); it said: $(tail -n 40 "$GUI_TMP/transfer.log")"

outside_paired && fail "the outside master server paired a session: $(cat "$OUTSIDE_LOG")"
received=$(udp_datagrams_in)
[ "$received" = 0 ] || fail "the outside master server received $received datagrams"
echo "transfer test: $(tail -n 1 "$GUI_TMP/transfer.log")"
echo "outside master server: $(cat "$OUTSIDE_LOG")"
echo "PASS"
