#!/usr/bin/env bash
# A person's files, with the two real programs on one machine (each on an X
# server of its own, meeting through the real master server in a network
# namespace of the test's own), driven as a person would: what arrives is
# what was offered, and nothing of the receiver's is emptied or left behind
# unless a whole file arrived.
#
#   e2e_files.sh VELMORA MASTER MODE
#
# MODE: "same-file"         the receiver saves onto the very file being sent
#       "sender-cancels"    the receiver replaces a file of its own; the
#                           sender cancels midway
#       "receiver-cancels"  the receiver cancels midway
#       "disk-full"         the receiver replaces a file in a folder too
#                           small for the new one
#       "replaced"          the sent path is replaced (as an editor saves)
#                           while the receiver chooses where to save
#       "grown"             the sent file grows before its code box is closed
#       "unreadable"        the sender cannot read its file
#       "unwritable"        the receiver picks a read-only folder, then a
#                           writable one
#       "unwritable-refuse" the receiver picks a read-only folder, then
#                           cancels the save dialog
set -u
VELMORA=$1 MASTER=$2 MODE=$3
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly NAME=payload.bin
readonly SENT_DIR="$E2E_TMP/sent"
readonly SENT="$SENT_DIR/$NAME"
readonly INBOX="$E2E_TMP/inbox"
readonly MEETING_LIMIT=30      # seconds until the save dialog shows
readonly TRANSFER_LIMIT=120    # seconds for the bytes to flow
readonly SHAPED_RATE=16mbit    # slow enough to cancel midway
readonly SMALL_FOLDER=1m       # the full disk
readonly OLD_SIZE=300000       # the receiver's own file
readonly SENT_SIZE=3000000
readonly SLOW_SIZE=30000000
readonly GROWN_SIZE=8000000
readonly OPEN_READ_TEXT="ERROR: Unable to open file for reading. Try another file (ERROR_FILE_OPENREAD)"
readonly OPEN_WRITE_TEXT="ERROR: Failed to open file for writing. Try another filename (ERROR_FILE_OPENWRITE)"
readonly WRITE_TEXT="Unable to write to file. The disk may be full"

start_display SEND_D
start_display RECV_D
case "$MODE" in
  sender-cancels | receiver-cancels | grown) e2e_shape_loopback $SHAPED_RATE ;;
esac
start_master 127.0.0.1

mkdir "$SENT_DIR" "$INBOX"
case "$MODE" in
  sender-cancels | receiver-cancels) head -c $SLOW_SIZE /dev/urandom >"$SENT" ;;
  grown) head -c $GROWN_SIZE /dev/urandom >"$SENT" ;;
  *) head -c $SENT_SIZE /dev/urandom >"$SENT" ;;
esac
cp "$SENT" "$E2E_TMP/original"
case "$MODE" in
  sender-cancels | disk-full)
    # A folder of the programs' own mounts is made before they start, which
    # see the mounts of that moment.
    [ "$MODE" = disk-full ] && { mount -t tmpfs -o size=$SMALL_FOLDER velmora-e2e "$INBOX" || fail "no small folder"; }
    [ "$MODE" = disk-full ] && on_exit "umount '$INBOX'"
    head -c $OLD_SIZE /dev/urandom >"$INBOX/$NAME"
    cp "$INBOX/$NAME" "$E2E_TMP/old"
    ;;
  unwritable | unwritable-refuse)
    READ_ONLY_DIR="$E2E_TMP/readonly"
    mkdir "$READ_ONLY_DIR"
    mount -t tmpfs -o ro,size=64k velmora-e2e "$READ_ONLY_DIR" || fail "no read-only folder"
    on_exit "umount '$READ_ONLY_DIR'"
    ;;
esac

# The sender's refusal of a file it cannot read comes before any code.
if [ "$MODE" = unreadable ]; then
  chmod 000 "$SENT"
  # Root reads any file; without the capabilities that let it, it is refused as anyone else.
  E2E_APP_PREFIX+=(setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search)
  start_app "$SEND_D" sender -file "$SENT" -sendcode
  SENDER=$APP_PID
  ebox=$(wait_window "$SEND_D" "^Velmora: Error$") || fail "no error box for an unreadable file"
  no_window "$SEND_D" "^Velmora: Send a file$" || fail "a code box came with the error"
  shoot "$SEND_D" "$ebox" "$E2E_TMP/unreadable.png"
  shows_text "$E2E_TMP/unreadable.png" "$OPEN_READ_TEXT" || fail "error text: $(screen_text "$E2E_TMP/unreadable.png")"
  [ -z "$(clipboard "$SEND_D")" ] || fail "a code went to the clipboard"
  send_keys "$SEND_D" "$ebox" Return
  wait_exit "$SENDER" 10 || fail "the sender did not end"
  unreadable_rc=$EXIT_RC
  # A missing file ends the start the same way.
  start_app "$SEND_D" missing -file "$SENT_DIR/missing.bin" -sendcode
  wait_exit "$APP_PID" 10 || fail "the sender of a missing file did not end"
  [ "$unreadable_rc" = "$EXIT_RC" ] || fail "exit code $unreadable_rc for an unreadable file, $EXIT_RC for a missing one"
  [ "$unreadable_rc" != 0 ] || fail "an unreadable file ended the start with 0"
  echo "PASS (exit code $unreadable_rc)"
  exit 0
fi

if [ "$MODE" = grown ]; then
  # The file grows while the code box is open: the offer is already fixed.
  start_app "$SEND_D" sender -file "$SENT" -sendcode
  SENDER=$APP_PID
  box=$(wait_window "$SEND_D" "^Velmora: Send a file$") || fail "no code box"
  SEND_CODE=$(clipboard "$SEND_D") || fail "nothing on the clipboard"
  head -c $GROWN_SIZE /dev/urandom >>"$SENT"
  send_keys "$SEND_D" "$box" Return
  SEND_DIALOG=$(wait_window "$SEND_D" "^Velmora: Send a file$" 10 "$box") || fail "no progress dialog"
else
  start_code_sender "$SEND_D" "$SENT"
fi
sdlg=$SEND_DIALOG

start_app "$RECV_D" receiver -url "velmora://$SEND_CODE/"
RECEIVER=$APP_PID
save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on the receiving side"
rdlg=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 5) || fail "no progress dialog on the receiving side"
sleep 0.5 # the dialog draws its file list

# Both titles end in success, and the file arrived as the original was.
expect_success() {
  local target=$1
  wait_title "$SEND_D" "$sdlg" "^Velmora: File $NAME successfully sent" $TRANSFER_LIMIT ||
    fail "sender shows '$(window_name "$SEND_D" "$sdlg")'"
  wait_title "$RECV_D" "$rdlg" "successfully received" 20 || fail "receiver shows '$(window_name "$RECV_D" "$rdlg")'"
  cmp -s "$target" "$E2E_TMP/original" || fail "the saved file is not the offered one"
}

# Cancels dialog $2 on display $1 midway, once data flows: prints the
# milliseconds until program $4 on display $3, the other side, learned of it.
cancel_midway() {
  local display=$1 dialog=$2 t0
  poll 30 title_matches "$SEND_D" "$sdlg" '\([0-9]+%\)$' || fail "no progress on the sending side"
  sleep 1
  click_dialog_button "$display" "$dialog"
  t0=$(now_ms)
  told_since "$t0" "$4" "$3"
}

case "$MODE" in
same-file)
  save_as "$save" "$SENT" replace
  expect_success "$SENT"
  [ "$(listing "$SENT_DIR")" = "$NAME " ] || fail "beside the file: $(listing "$SENT_DIR")"
  finish=Close
  ;;

replaced)
  # As an editor saves: a new file written beside it, then renamed over it.
  head -c $((2 * SENT_SIZE)) /dev/urandom >"$SENT_DIR/.new"
  mv "$SENT_DIR/.new" "$SENT"
  sleep 1
  save_as "$save" "$INBOX/$NAME"
  expect_success "$INBOX/$NAME"
  [ "$(listing "$INBOX")" = "$NAME " ] || fail "in the inbox: $(listing "$INBOX")"
  finish=Close
  ;;

grown)
  save_as "$save" "$INBOX/$NAME"
  # The sender's title never counts past the whole file.
  for ((i = 0; i < TRANSFER_LIMIT * 10; i++)); do
    title=$(window_name "$SEND_D" "$sdlg")
    if [[ "$title" =~ \(([0-9]+)%\)$ ]] && [ "${BASH_REMATCH[1]}" -gt 100 ]; then
      fail "the sender's title shows $title"
    fi
    [[ "$title" == *"successfully sent"* ]] && break
    sleep 0.1
  done
  head -c $GROWN_SIZE "$SENT" >"$E2E_TMP/original"
  expect_success "$INBOX/$NAME"
  sleep 0.5
  shoot "$SEND_D" "$sdlg" "$E2E_TMP/sent.png"
  [ "$(gauge_state "$E2E_TMP/sent.png")" = full ] || fail "sender's gauge is not full"
  finish=Close
  ;;

sender-cancels)
  save_as "$save" "$INBOX/$NAME" replace
  told=$(cancel_midway "$SEND_D" "$sdlg" "$RECV_D" receiver) || exit 1
  echo "the receiver learned of it ${told} ms after the sender's Cancel"
  [ "$told" -le $TOLD_LIMIT_MS ] || fail "the receiver learned of the cancel after $told ms"
  wait_exit "$SENDER" 10 || fail "the sender did not end after Cancel"
  cmp -s "$INBOX/$NAME" "$E2E_TMP/old" || fail "the receiver's own file changed"
  [ "$(listing "$INBOX")" = "$NAME " ] || fail "in the inbox: $(listing "$INBOX")"
  send_keys "$RECV_D" "$(wait_window "$RECV_D" "^Velmora: Error$")" Return
  end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver Cancel
  [ "$(listing "$INBOX")" = "$NAME " ] || fail "in the inbox after the end: $(listing "$INBOX")"
  echo PASS
  exit 0
  ;;

receiver-cancels)
  save_as "$save" "$INBOX/$NAME"
  told=$(cancel_midway "$RECV_D" "$rdlg" "$SEND_D" sender) || exit 1
  echo "the sender learned of it ${told} ms after the receiver's Cancel"
  [ "$told" -le $TOLD_LIMIT_MS ] || fail "the sender learned of the cancel after $told ms"
  wait_exit "$RECEIVER" 10 || fail "the receiver did not end after Cancel"
  [ -z "$(listing "$INBOX")" ] || fail "left in the inbox: $(listing "$INBOX")"
  send_keys "$SEND_D" "$(wait_window "$SEND_D" "^Velmora: Error$")" Return
  end_by_button "$SEND_D" "$sdlg" "$SENDER" sender Cancel
  echo PASS
  exit 0
  ;;

disk-full)
  save_as "$save" "$INBOX/$NAME" replace
  ebox=$(wait_window "$RECV_D" "^Velmora: Error$" $TRANSFER_LIMIT) || fail "no error box on the receiving side"
  shoot "$RECV_D" "$ebox" "$E2E_TMP/full.png"
  shows_text "$E2E_TMP/full.png" "$WRITE_TEXT" || fail "error text: $(screen_text "$E2E_TMP/full.png")"
  cmp -s "$INBOX/$NAME" "$E2E_TMP/old" || fail "the receiver's own file changed"
  [ "$(listing "$INBOX")" = "$NAME " ] || fail "in the inbox: $(listing "$INBOX")"
  wait_window "$SEND_D" "^Velmora: Error$" 20 >/dev/null || fail "the sender shows no error"
  send_keys "$RECV_D" "$ebox" Return
  send_keys "$SEND_D" "$(wait_window "$SEND_D" "^Velmora: Error$")" Return
  finish=Cancel
  ;;

unwritable | unwritable-refuse)
  save_as "$save" "$READ_ONLY_DIR/$NAME"
  ebox=$(wait_window "$RECV_D" "^Velmora: Error$" 20) || fail "no error box on the receiving side"
  shoot "$RECV_D" "$ebox" "$E2E_TMP/error-box.png"
  shows_text "$E2E_TMP/error-box.png" "$OPEN_WRITE_TEXT" || fail "error box text: $(screen_text "$E2E_TMP/error-box.png")"
  grep -q "The folder .* takes no new file" "$E2E_TMP/receiver.log" || fail "the receiver's log does not say it is the folder"
  send_keys "$RECV_D" "$ebox" Return
  # The box asks for another name: the save dialog comes again.
  again=$(wait_window "$RECV_D" "^Velmora: Save file$" 20) || fail "no second save dialog"
  sleep 0.5
  no_window "$SEND_D" "^Velmora: Error$" || fail "the sender shows an error"
  if [ "$MODE" = unwritable ]; then
    save_as "$again" "$INBOX/$NAME"
    expect_success "$INBOX/$NAME"
    finish=Close
  else
    send_keys "$RECV_D" "$again" Escape
    wait_text "$RECV_D" "$rdlg" "File was denied" 10 || fail "receiver does not show the refusal"
    wait_text "$SEND_D" "$sdlg" "File was denied by other client" 10 || fail "sender does not show the refusal"
    [ -z "$(listing "$INBOX")" ] || fail "left in the inbox: $(listing "$INBOX")"
    finish=Cancel
  fi
  [ -z "$(listing "$READ_ONLY_DIR")" ] || fail "a file appeared in the read-only folder"
  ;;

*) fail "unknown mode $MODE" ;;
esac

end_by_button "$SEND_D" "$sdlg" "$SENDER" sender $finish
end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver $finish
echo PASS
