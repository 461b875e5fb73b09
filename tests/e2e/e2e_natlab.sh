#!/usr/bin/env bash
# Two real programs behind two masquerading routers of the NAT lab, each on
# an X server of its own: the sender hands out a code, the receiver types it
# into the entry dialog, both meet through the real master server on the
# lab's WAN and the file crosses both NATs.
#
#   e2e_natlab.sh NATLAB VELMORA MASTER [SHOT_DIR]
#
# The program's built-in master host is "localhost": inside the lab's two
# host namespaces that name resolves to the master server's address.
# Exit code 77 (skipped) when labs cannot be built here.
set -u
NATLAB=$1 VELMORA=$2 MASTER=$3 SHOT_DIR=${4:-}
source "$(dirname "$0")/e2e_session.sh"
"$NATLAB" check || exit $E2E_SKIP

readonly NAME=lab-file.bin
readonly SIZE=1048576
readonly MEETING_LIMIT=60   # seconds until the save dialog shows
readonly TRANSFER_LIMIT=120 # seconds for the bytes to flow

e2e_lab_up "ve$$"

mkdir "$E2E_TMP/inbox"
target="$E2E_TMP/inbox/$NAME"

# Sender on host A: the code goes to the clipboard.
e2e_lab_sender "$E2E_TMP/$NAME" $SIZE
code=$SEND_CODE sdlg=$SEND_DIALOG
[[ "$code" =~ ^[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}$ ]] || fail "not a code: $code"

# Receiver on host B: the code typed into the entry dialog, in lower case
# as a person might.
start_app "$RECV_D" receiver -prompt
RECEIVER=$APP_PID
entry=$(wait_window "$RECV_D" "^Velmora: Receive a file$") || fail "no entry dialog on host B"
shoot "$RECV_D" "$entry" "$E2E_TMP/code-entry.png"
keep "$E2E_TMP/code-entry.png" code-entry.png
type_text "$RECV_D" "$entry" "${code,,}"
send_keys "$RECV_D" "$entry" Return
rdlg=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 10 "$entry") || fail "no progress dialog on host B"

save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on host B"
save_to "$RECV_D" "$save" "$target"

wait_title "$SEND_D" "$sdlg" "^Velmora: File $NAME successfully sent$" $TRANSFER_LIMIT \
  || fail "host A shows '$(window_name "$SEND_D" "$sdlg")'"
wait_title "$RECV_D" "$rdlg" "^Velmora: File $NAME successfully received$" 20 \
  || fail "host B shows '$(window_name "$RECV_D" "$rdlg")'"
[ "$(sha "$target")" = "$(sha "$E2E_TMP/$NAME")" ] || fail "the saved file differs from the sent one"

# The two met across the routers: the master server saw the routers' addresses.
grep -q "paired session .*$NATLAB_ROUTER_A_WAN.*$NATLAB_ROUTER_B_WAN\|paired session .*$NATLAB_ROUTER_B_WAN.*$NATLAB_ROUTER_A_WAN" \
  "$E2E_TMP/master.log" || fail "the master server did not pair the two routers' addresses"

end_by_button "$SEND_D" "$sdlg" "$SENDER" sender Close
end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver Close
cat "$E2E_TMP/master.log"
echo "sent $SIZE bytes across the lab, sha256 $(sha "$target")"
echo "PASS"
