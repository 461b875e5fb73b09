#!/usr/bin/env bash
# The program ended from outside its windows, with the two real programs on
# one machine (each on an X server of its own, meeting through the real master
# server in a network namespace of the test's own): a termination signal, or
# the display gone, ends a transfer as the progress dialog's Cancel does. The
# other side shows its error at once, nothing is left in the receiver's folder,
# and the program ends: killed by the signal it was sent, or with 1 when its
# display went away.
#
#   e2e_signals.sh VELMORA MASTER MODE
#
# MODE: "receiver-TERM", "receiver-INT", "receiver-HUP", "sender-TERM"
#                        that side is sent the signal midway through a transfer
#                        (with "sender-TERM" the receiver is then sent one
#                        while its error box waits)
#       "receiver-display" the receiver's X server ends midway
#       "dialogs"        signals while a dialog waits for the person: the code
#                        entry, the code box (where an INT the program was
#                        started with ignored stays ignored), the save dialog
#                        (the engine runs, no file has been chosen), and the
#                        finished dialogs
set -u
VELMORA=$1 MASTER=$2 MODE=$3
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly NAME=payload.bin
readonly SENT="$E2E_TMP/$NAME"
readonly INBOX="$E2E_TMP/inbox"
readonly MEETING_LIMIT=30   # seconds until the save dialog shows
readonly END_LIMIT=10       # seconds for the signalled program to end
readonly SHAPED_RATE=16mbit # slow enough to end midway
readonly SLOW_SIZE=30000000
readonly SMALL_SIZE=200000
readonly SIGNAL_STATUS_BASE=128 # a shell's exit status of a process killed by a signal

# The programs start as from a terminal, with INT as the system sets it,
# whatever the process that runs the test was given (a shell's background job
# is started with INT ignored).
E2E_APP_PREFIX=(env --default-signal=INT "${E2E_APP_PREFIX[@]}")

start_display SEND_D
start_display RECV_D
RECV_XVFB=${GUI_PIDS[-1]}
e2e_shape_loopback $SHAPED_RATE
start_master 127.0.0.1
mkdir "$INBOX"

# Waits for program $1 (called $2) to end killed by signal $3 (e.g. TERM).
expect_killed_by() {
  wait_exit "$1" $END_LIMIT || fail "$2 did not end after SIG$3"
  [ "$EXIT_RC" = $((SIGNAL_STATUS_BASE + $(kill -l "$3"))) ] || fail "$2 ended with $EXIT_RC after SIG$3"
}

# Sends the receiver's save dialog the path $1 in the inbox.
start_receiving() {
  local save
  start_app "$RECV_D" receiver -url "velmora://$SEND_CODE/"
  RECEIVER=$APP_PID
  save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on the receiving side"
  RECV_DIALOG=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 5) || fail "no progress dialog on the receiving side"
  sleep 0.5 # the dialog draws its file list
  SAVE_DIALOG=$save
}

# Ends the other side's error box on display $1 and its program $2 (called $3)
# with Cancel.
end_other_side() {
  send_keys "$1" "$(wait_window "$1" "^Velmora: Error$")" Return
  end_by_button "$1" "$2" "$3" "$4" Cancel
}

# Runs the command $1 midway through the transfer: prints the milliseconds
# until program $2 on display $3, the other side, learned of the end.
midway() {
  local t0
  poll 30 title_matches "$SEND_D" "$SEND_DIALOG" '\([0-9]+%\)$' || fail "no progress on the sending side"
  sleep 1
  t0=$(now_ms)
  eval "$1"
  told_since "$t0" "$2" "$3"
}

head -c $SLOW_SIZE /dev/urandom >"$SENT"

case "$MODE" in
receiver-TERM | receiver-INT | receiver-HUP | sender-TERM | receiver-display)
  start_code_sender "$SEND_D" "$SENT"
  start_receiving
  save_to "$RECV_D" "$SAVE_DIALOG" "$INBOX/$NAME"
  case "$MODE" in
  receiver-display)
    told=$(midway "kill $RECV_XVFB" sender "$SEND_D") || exit 1
    echo "the sender learned of it ${told} ms after the receiver's display ended"
    wait_exit "$RECEIVER" $END_LIMIT || fail "the receiver did not end without its display"
    [ "$EXIT_RC" = 1 ] || fail "the receiver ended with $EXIT_RC without its display"
    grep -q "connection to the display .* was lost" "$E2E_TMP/receiver.log" || fail "the receiver's log does not say why it ended"
    ;;
  receiver-*)
    sig=${MODE#receiver-}
    told=$(midway "kill -$sig $RECEIVER" sender "$SEND_D") || exit 1
    echo "the sender learned of it ${told} ms after the receiver's SIG$sig"
    expect_killed_by "$RECEIVER" receiver "$sig"
    ;;
  sender-TERM)
    told=$(midway "kill -TERM $SENDER" receiver "$RECV_D") || exit 1
    echo "the receiver learned of it ${told} ms after the sender's SIGTERM"
    expect_killed_by "$SENDER" sender TERM
    ;;
  esac
  [ "$told" -le $TOLD_LIMIT_MS ] || fail "the other side learned of the end after $told ms"
  [ -z "$(listing "$INBOX")" ] || fail "left in the inbox: $(listing "$INBOX")"
  if [ "$MODE" = sender-TERM ]; then
    # The receiver's error box waits for the person: a signal ends it there too.
    wait_window "$RECV_D" "^Velmora: Error$" >/dev/null || fail "the receiver's error box went"
    kill -TERM "$RECEIVER"
    expect_killed_by "$RECEIVER" "the receiver at its error box" TERM
  else
    end_other_side "$SEND_D" "$SEND_DIALOG" "$SENDER" sender
  fi
  [ -z "$(listing "$INBOX")" ] || fail "left in the inbox after the end: $(listing "$INBOX")"
  ;;

dialogs)
  # The code entry: nothing has started yet.
  start_app "$RECV_D" prompt -prompt
  wait_window "$RECV_D" "^Velmora: Receive a file$" >/dev/null || fail "no code entry dialog"
  kill -TERM "$APP_PID"
  expect_killed_by "$APP_PID" "the receiver at its code entry" TERM

  # The code box, started with INT ignored, as nohup or a shell's background
  # job starts a program: it stays ignored.
  saved_prefix=("${E2E_APP_PREFIX[@]}")
  E2E_APP_PREFIX=(env --ignore-signal=INT "${E2E_APP_PREFIX[@]:2}")
  start_app "$SEND_D" ignoring -file "$SENT" -sendcode
  E2E_APP_PREFIX=("${saved_prefix[@]}")
  wait_window "$SEND_D" "^Velmora: Send a file$" >/dev/null || fail "no code box"
  kill -INT "$APP_PID"
  sleep 1
  process_ended "$APP_PID" && fail "an INT ignored at the start ended the program"
  kill -TERM "$APP_PID"
  expect_killed_by "$APP_PID" "the sender at its code box" TERM
  start_app "$SEND_D" codebox -file "$SENT" -sendcode
  wait_window "$SEND_D" "^Velmora: Send a file$" >/dev/null || fail "no code box"
  kill -INT "$APP_PID"
  expect_killed_by "$APP_PID" "the sender at its code box" INT

  # The save dialog: the engine runs, the sender waits for the answer.
  start_code_sender "$SEND_D" "$SENT"
  start_receiving
  t0=$(now_ms)
  kill -TERM "$RECEIVER"
  told=$(told_since "$t0" sender "$SEND_D") || exit 1
  echo "the sender learned of it ${told} ms after SIGTERM at the receiver's save dialog"
  [ "$told" -le $TOLD_LIMIT_MS ] || fail "the sender learned of the end after $told ms"
  expect_killed_by "$RECEIVER" "the receiver at its save dialog" TERM
  [ -z "$(listing "$INBOX")" ] || fail "left in the inbox: $(listing "$INBOX")"
  end_other_side "$SEND_D" "$SEND_DIALOG" "$SENDER" sender

  # The finished dialogs: the file that arrived whole stays as it is.
  head -c $SMALL_SIZE /dev/urandom >"$SENT"
  start_code_sender "$SEND_D" "$SENT"
  start_receiving
  save_to "$RECV_D" "$SAVE_DIALOG" "$INBOX/$NAME"
  wait_title "$RECV_D" "$RECV_DIALOG" "successfully received" 60 || fail "the receiver did not finish"
  wait_title "$SEND_D" "$SEND_DIALOG" "successfully sent" 20 || fail "the sender did not finish"
  kill -TERM "$RECEIVER"
  expect_killed_by "$RECEIVER" "the receiver at its finished dialog" TERM
  kill -HUP "$SENDER"
  expect_killed_by "$SENDER" "the sender at its finished dialog" HUP
  [ "$(listing "$INBOX")" = "$NAME " ] || fail "in the inbox: $(listing "$INBOX")"
  cmp -s "$INBOX/$NAME" "$SENT" || fail "the received file changed"
  ;;

*) fail "unknown mode $MODE" ;;
esac
echo PASS
