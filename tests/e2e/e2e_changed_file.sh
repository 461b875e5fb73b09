#!/usr/bin/env bash
# The file being sent is changed on the sender's disk while its bytes flow,
# with the two real programs on one machine (each on an X server of its own,
# meeting through the real master server in a network namespace of the
# test's own, over a loopback shaped slow enough to act midway). Only bytes
# that are still the file's may arrive as a success.
#
#   e2e_changed_file.sh VELMORA MASTER MODE [SHOT_DIR]
#
# MODE, what happens to the sent file once a fifth of it has been sent:
#   "rewritten"  rewritten in place with other bytes of the same size, as
#                many programs save (cp over it): the sender shows the read
#                error, the receiver an error, and its folder holds nothing
#   "truncated"  cut to a tenth of its size: the same
#   "appended"   more bytes appended to it: the file as offered arrives
# SHOT_DIR: where to keep pictures of the dialogs (optional); a failing run
# keeps them there too.
set -u
VELMORA=$1 MASTER=$2 MODE=$3 SHOT_DIR=${4:-}
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly NAME=payload.bin
readonly SENT_DIR="$E2E_TMP/sent"
readonly SENT="$SENT_DIR/$NAME"
readonly INBOX="$E2E_TMP/inbox"
readonly SIZE=30000000
readonly SHAPED_RATE=20mbit    # 30 MB take about 12 s
readonly CHANGE_AT_PERCENT=20
readonly MEETING_LIMIT=30      # seconds until the save dialog shows
readonly TRANSFER_LIMIT=120    # seconds for the bytes to flow
readonly OUTCOME_LIMIT=20      # seconds for the receiver's outcome after the sender's
readonly READ_TEXT="ERROR: Unable to read the file being sent. It may have changed or been removed (ERROR_FILE_READ)"

# Pictures of whatever the two displays show, then the failure.
fail_shown() {
  local display id n=0
  for display in "$SEND_D" "$RECV_D"; do
    for id in $(DISPLAY=$display xdotool search --onlyvisible --name '^Velmora' 2>/dev/null); do
      n=$((n + 1))
      DISPLAY=$display import -window "$id" "$E2E_TMP/failed-$n.png" 2>/dev/null &&
        keep "$E2E_TMP/failed-$n.png" "failed-$MODE-$n.png"
    done
  done
  fail "$@"
}

# The outcome shown on display $1 by progress dialog $2: "error" once an
# error box is up, "success" once the title says so.
outcome() {
  if window_id "$1" "^Velmora: Error$" none >/dev/null; then
    echo error
  elif title_matches "$1" "$2" "successfully"; then
    echo success
  else
    return 1
  fi
}

# Waits up to $3 seconds for the outcome on display $1, dialog $2.
wait_outcome() {
  local i result
  for ((i = 0; i < $3 * 10; i++)); do
    result=$(outcome "$1" "$2") && { echo "$result"; return 0; }
    sleep 0.1
  done
  return 1
}

sent_percent() {
  local title
  title=$(window_name "$SEND_D" "$SEND_DIALOG")
  [[ "$title" =~ \(([0-9]+)%\)$ ]] && [ "${BASH_REMATCH[1]}" -ge $CHANGE_AT_PERCENT ]
}

start_display SEND_D
start_display RECV_D
e2e_shape_loopback $SHAPED_RATE
start_master 127.0.0.1

mkdir "$SENT_DIR" "$INBOX"
head -c $SIZE /dev/urandom >"$SENT"
cp "$SENT" "$E2E_TMP/original"
head -c $SIZE /dev/urandom >"$E2E_TMP/other.bin"

start_code_sender "$SEND_D" "$SENT"
sdlg=$SEND_DIALOG
start_app "$RECV_D" receiver -url "velmora://$SEND_CODE/"
RECEIVER=$APP_PID
save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on the receiving side"
rdlg=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 5) || fail "no progress dialog on the receiving side"
sleep 0.5 # the dialog draws its file list
save_to "$RECV_D" "$save" "$INBOX/$NAME"

poll $TRANSFER_LIMIT sent_percent || fail_shown "the sender never showed $CHANGE_AT_PERCENT%: '$(window_name "$SEND_D" "$sdlg")'"
echo "changing the file ($MODE) as the sender shows '$(window_name "$SEND_D" "$sdlg")'"
case "$MODE" in
  rewritten) cp "$E2E_TMP/other.bin" "$SENT" ;;
  truncated) truncate -s $((SIZE / 10)) "$SENT" ;;
  appended) head -c 1000000 "$E2E_TMP/other.bin" >>"$SENT" ;;
  *) fail "unknown mode $MODE" ;;
esac

sent=$(wait_outcome "$SEND_D" "$sdlg" $TRANSFER_LIMIT) || fail_shown "no outcome on the sending side: '$(window_name "$SEND_D" "$sdlg")'"
received=$(wait_outcome "$RECV_D" "$rdlg" $OUTCOME_LIMIT) || fail_shown "no outcome on the receiving side: '$(window_name "$RECV_D" "$rdlg")'"
echo "sender: $sent, receiver: $received; in the inbox: '$(listing "$INBOX")'"

case "$MODE" in
rewritten | truncated)
  [ "$sent" = error ] || fail_shown "the sender shows '$(window_name "$SEND_D" "$sdlg")' for a file $MODE while sent"
  [ "$received" = error ] || fail_shown "the receiver shows '$(window_name "$RECV_D" "$rdlg")' for a file $MODE while sent"
  sbox=$(wait_window "$SEND_D" "^Velmora: Error$") || fail_shown "the sender's error box went away"
  shoot "$SEND_D" "$sbox" "$E2E_TMP/sender-error.png"
  keep "$E2E_TMP/sender-error.png" "sender-error-$MODE.png"
  shows_text "$E2E_TMP/sender-error.png" "$READ_TEXT" ||
    fail_shown "the sender's error: $(screen_text "$E2E_TMP/sender-error.png")"
  rbox=$(wait_window "$RECV_D" "^Velmora: Error$") || fail_shown "the receiver's error box went away"
  shoot "$RECV_D" "$rbox" "$E2E_TMP/receiver-error.png"
  keep "$E2E_TMP/receiver-error.png" "receiver-error-$MODE.png"
  echo "the receiver's error: $(screen_text "$E2E_TMP/receiver-error.png")"
  [ -z "$(listing "$INBOX")" ] || fail_shown "left in the inbox: $(listing "$INBOX")"
  send_keys "$SEND_D" "$sbox" Return
  send_keys "$RECV_D" "$rbox" Return
  finish=Cancel
  ;;
appended)
  [ "$sent" = success ] || fail_shown "the sender shows an error for a file appended to while sent"
  [ "$received" = success ] || fail_shown "the receiver shows an error for a file appended to while sent"
  cmp -s "$INBOX/$NAME" "$E2E_TMP/original" || fail_shown "the saved file is not the offered one"
  [ "$(listing "$INBOX")" = "$NAME " ] || fail_shown "in the inbox: $(listing "$INBOX")"
  finish=Close
  ;;
esac

end_by_button "$SEND_D" "$sdlg" "$SENDER" sender $finish
end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver $finish
[ "$MODE" = appended ] || [ -z "$(listing "$INBOX")" ] || fail "left in the inbox after the end: $(listing "$INBOX")"
echo PASS
