#!/usr/bin/env bash
# The receiver's finished box, once closed, stays off the screen while the
# program waits for its engine to end. Two real programs across the NAT lab,
# each on an X server of its own; router B drops the receiver's orderly ends
# (uTP ST_FIN), so after the file has arrived the receiver's engine goes on
# resending its end, unacknowledged, for up to five seconds after the box is
# closed. From the click on Close until the program has ended, every change
# of the window's mapping is followed: it must be unmapped within half a
# second and never be mapped again.
#
#   e2e_closed_box.sh NATLAB VELMORA MASTER WATCH_MAP
#
# WATCH_MAP is the program x11_watch_map (tests/gui), which reports every
# change of the window's mapping as the X server makes it.
#
# Exit code 77 (skipped) when labs cannot be built here.
set -u
NATLAB=$1 VELMORA=$2 MASTER=$3 WATCH_MAP=$4
source "$(dirname "$0")/e2e_session.sh"
"$NATLAB" check || exit $E2E_SKIP

readonly NAME=closed-box.bin
readonly SIZE=262144
readonly MEETING_LIMIT=60     # seconds until the save dialog shows
readonly TRANSFER_LIMIT=60    # seconds for the bytes to flow
readonly UNMAP_LIMIT_MS=500   # from the click on Close until the window is off the screen
readonly HELD_AT_LEAST_MS=2000 # the program's end held back by its unacknowledged orderly end
readonly END_LIMIT_MS=15000   # the engine resends its end for five seconds; room for a busy machine
# The first byte of a uTP datagram: its type in the high nibble, version 1 in the low one.
readonly UTP_ST_FIN=0x11

e2e_lab_up "vw$$"

# Each datagram leaves host B alone, so that router B's rule sees every one of them; the rule
# drops every orderly end host B sends.
ip -n "$NATLAB_NS_HOST_B" link set eth0 gso_max_segs 1 || fail "segment offload not limited"
in_rb() { ip netns exec "$NATLAB_NS_ROUTER_B" "$@"; }
in_rb iptables -I FORWARD 1 -i lan0 -p udp -m u32 --u32 "0>>22&0x3C@8>>24=$UTP_ST_FIN" -j DROP \
  || fail "drop not set"
dropped_ends() { in_rb iptables -L FORWARD -v -x -n --line-numbers | awk '$1 == 1 { print $2 }'; }

mkdir "$E2E_TMP/inbox"
target="$E2E_TMP/inbox/$NAME"
e2e_lab_sender "$E2E_TMP/$NAME" $SIZE
start_code_receiver "$RECV_D" "$SEND_CODE"
rdlg=$RECV_DIALOG
save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on host B"
save_to "$RECV_D" "$save" "$target"

wait_title "$RECV_D" "$rdlg" "^Velmora: File $NAME successfully received$" $TRANSFER_LIMIT \
  || fail "host B shows '$(window_name "$RECV_D" "$rdlg")'"
[ "$(sha "$target")" = "$(sha "$E2E_TMP/$NAME")" ] || fail "the saved file differs from the sent one"

# The watcher follows the window from before the click on Close until the program has ended.
DISPLAY=$RECV_D "$WATCH_MAP" "$rdlg" "$RECEIVER" $END_LIMIT_MS >"$E2E_TMP/map.txt" 2>"$E2E_TMP/watch.err" &
WATCHER=$!
GUI_PIDS+=("$WATCHER")
poll 10 grep -q initial "$E2E_TMP/map.txt" || fail "the window watcher did not start: $(cat "$E2E_TMP/watch.err")"
grep -q "initial viewable" "$E2E_TMP/map.txt" || fail "the finished box is not on the screen: $(cat "$E2E_TMP/map.txt")"
read -r w h <<<"$(window_size "$RECV_D" "$rdlg")"
closed_at=$(now_ms) # taken before the click: every span below is at least as long as it was
DISPLAY=$RECV_D xdotool mousemove --window "$rdlg" $((w - 40)) $((h - 25)) click 1
wait "$WATCHER" || fail "the receiver still runs $END_LIMIT_MS ms after Close: $(cat "$E2E_TMP/map.txt")"
wait_exit "$RECEIVER" 10 || fail "the receiver did not end"

# Each line of the watcher's: its moment, then what it saw.
first_unmapped= shown_again= lived=
while read -r at what; do
  case "$what" in
    unmap | destroy) [ -n "$first_unmapped" ] || first_unmapped=$((at - closed_at)) ;;
    map) [ -z "$first_unmapped" ] || shown_again=${shown_again:-$((at - closed_at))} ;;
    ended) lived=$((at - closed_at)) ;;
  esac
done <"$E2E_TMP/map.txt"
echo "after Close: the window left the screen after ${first_unmapped:-never} ms, the program ended after" \
  "$lived ms; $(dropped_ends) orderly ends dropped"
[ -n "$first_unmapped" ] || fail "the closed box stayed on the screen until the program ended ($lived ms)"
[ "$first_unmapped" -le $UNMAP_LIMIT_MS ] || fail "the closed box left the screen only after $first_unmapped ms"
[ -z "$shown_again" ] || fail "the closed box came back $shown_again ms after Close: $(cat "$E2E_TMP/map.txt")"
[ "$EXIT_RC" = 0 ] || fail "the receiver ended with $EXIT_RC"
[ "$(dropped_ends)" -gt 0 ] || fail "no orderly end of the receiver's was dropped"
[ "$lived" -ge $HELD_AT_LEAST_MS ] || fail "the receiver ended $lived ms after Close: its end was not held back"
echo "PASS"
