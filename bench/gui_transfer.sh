#!/usr/bin/env bash
# One transfer between the two real programs across the bench's NAT lab, driven
# as the end-to-end tests drive them (tests/e2e/e2e_session.sh), each program on
# an X server of its own: the sender (host A) hands out a code by the clipboard,
# the receiver (host B) has it typed into its entry dialog, and the person at the
# receiver takes DIALOG_S seconds in the save dialog before pressing Enter.
#
#   gui_transfer.sh LAB VELMORA WATCH INPUT INBOX DIALOG_S TIMEOUT_S
#
# LAB is an NAT lab whose hosts resolve "localhost" to the master server's
# address (natlab.sh hosts LAB localhost), with a master server on the port
# built into the program; the received file goes to INBOX/<INPUT's name>.
# Enter is pressed by the child of bench-watch (WATCH), so that bench-watch's
# clock starts at Enter: its line, printed on standard output, gives the
# first and the last byte of the saved file from Enter on, in milliseconds.
# A second line, "dialog-closed-ms N", gives when the save dialog stopped
# being viewable on the same clock (-1 when not seen): the toolkit's own time,
# before the program has the person's answer.
# Exit status 0 when the file arrived whole (size and SHA-256) and both
# programs show success, 1 otherwise (the reason on standard error).
set -u
LAB=$1 VELMORA=$2 WATCH=$3 INPUT=$4 INBOX=$5 DIALOG_S=$6 TIMEOUT_S=$7
GUI_TMP_NAME=velmora-bench-gui
source "$(dirname "$0")/../tests/e2e/e2e_session.sh"

readonly MEETING_LIMIT_S=60 # until the save dialog shows
readonly END_LIMIT_S=20     # for both programs to show their end once the file is whole
readonly SAMPLE_MS=10
readonly MS_PER_S=1000
readonly NO_END_S=100000 # the watched child waits for bench-watch to stop it
readonly CLOSE_LIMIT_MS=30000 # how long the watched child looks for the save dialog's close

name=$(basename "$INPUT")
size=$(stat -c %s "$INPUT")
target="$INBOX/$name"
rm -f "$target"

# The X servers stay in this namespace; the programs reach them through their
# sockets in the file system.
start_display SEND_D
start_display RECV_D

E2E_APP_PREFIX=(ip netns exec "$LAB-ha")
start_code_sender "$SEND_D" "$INPUT"
code=$SEND_CODE sdlg=$SEND_DIALOG

E2E_APP_PREFIX=(ip netns exec "$LAB-hb")
start_code_receiver "$RECV_D" "$code"
rdlg=$RECV_DIALOG

save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT_S) || fail "no save dialog on host B"
shown_ms=$(now_ms)
send_keys "$RECV_D" "$save" ctrl+a
type_text "$RECV_D" "$save" "$target"
focus "$RECV_D" "$save"
# The rest of the person's time in the dialog.
wait_ms=$((shown_ms + DIALOG_S * MS_PER_S - $(now_ms)))
[ "$wait_ms" -le 0 ] || sleep "$(awk -v m="$wait_ms" 'BEGIN { printf "%.3f", m / 1000 }')"
# The watched child presses Enter, notes when the save dialog is no longer viewable
# (one xwininfo at a time, a few milliseconds each), and waits to be stopped.
press_enter='start=$(date +%s%3N)
xdotool key --clearmodifiers Return || exit 1
while [ $(($(date +%s%3N) - start)) -lt "$2" ] && xwininfo -id "$0" 2>/dev/null | grep -q IsViewable; do :; done
echo $(($(date +%s%3N) - start)) >"$1"
exec sleep "$3"'
rm -f "$E2E_TMP/closed"
"$WATCH" --out "$target" --size "$size" --stop --interval-ms $SAMPLE_MS --timeout-ms $((TIMEOUT_S * MS_PER_S)) -- \
  env DISPLAY="$RECV_D" bash -c "$press_enter" "$save" "$E2E_TMP/closed" $CLOSE_LIMIT_MS $NO_END_S \
  >"$E2E_TMP/watch" 2>"$E2E_TMP/watch.err"
cat "$E2E_TMP/watch"
echo "dialog-closed-ms $(cat "$E2E_TMP/closed" 2>/dev/null || echo -1)"

grep -q ' status ok$' "$E2E_TMP/watch" || fail "the file did not reach $size bytes: $(cat "$E2E_TMP/watch")"
[ "$(sha "$target")" = "$(sha "$INPUT")" ] || fail "the saved file differs from the sent one"
wait_title "$SEND_D" "$sdlg" "^Velmora: File $name successfully sent$" $END_LIMIT_S \
  || fail "host A shows '$(window_name "$SEND_D" "$sdlg")'"
wait_title "$RECV_D" "$rdlg" "^Velmora: File $name successfully received$" $END_LIMIT_S \
  || fail "host B shows '$(window_name "$RECV_D" "$rdlg")'"
rm -f "$target"
end_by_button "$SEND_D" "$sdlg" "$SENDER" sender Close
end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver Close
