#!/usr/bin/env bash
# Sending by path: the link on the clipboard, the link message box, then the
# progress dialog with its icon; Cancel ends the program with 0.
# Usage: cli_send.sh VELMORA LINK_BASE SHOT_DIR
set -u
VELMORA=$1 LINK_BASE=$2 SHOT_DIR=$3
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb
gui_private_network

FILE_NAME="report 1.txt"
echo "some bytes" >"$GUI_TMP/$FILE_NAME"
"${GUI_NET[@]}" "$VELMORA" -file "$GUI_TMP/$FILE_NAME" >"$GUI_TMP/out.log" 2>&1 &
APP=$!
GUI_PIDS+=("$APP")

box=$(wait_window "^Velmora: Send a file$") || fail "no link message box"
link=$(xclip -o -selection clipboard) || fail "nothing on the clipboard"
prefix="$LINK_BASE/r/?sid="
[[ "$link" == "$prefix"* ]] || fail "link does not start with $prefix: $link"
rest=${link#"$prefix"}
code=${rest:0:19}
[[ "$code" =~ ^[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{2}[0-9A-Z]$ ]] || fail "bad code: $code"
[ "${rest:19}" = "&file=$FILE_NAME&" ] || fail "bad link tail: ${rest:19}"
# Only the message box exists yet: no progress dialog behind it.
[ "$(xdotool search --onlyvisible --name "Velmora" | wc -l)" = 1 ] || fail "more than the message box is shown"

send_keys "$box" Return
dialog=$(wait_other_window "^Velmora: Send a file$" "$box") || fail "no progress dialog"
[ "$(xwininfo -id "$dialog" | awk '/Width:/ {print $2}')" = 500 ] || fail "dialog is not 500 pixels wide"
xprop -id "$dialog" _NET_WM_ICON | grep -q "Icon (64 x 64)" || fail "dialog has no 64x64 icon"
import -window "$dialog" "$SHOT_DIR/send-dialog.png" || fail "no screenshot"

# The clipboard keeps the link while the program runs.
[ "$(xclip -o -selection clipboard)" = "$link" ] || fail "clipboard lost the link"

# Click the Cancel button (bottom right of the dialog).
width=$(xwininfo -id "$dialog" | awk '/Width:/ {print $2}')
height=$(xwininfo -id "$dialog" | awk '/Height:/ {print $2}')
xdotool mousemove --window "$dialog" $((width - 40)) $((height - 25)) click 1
wait_exit "$APP" 10 || fail "program did not end after Cancel"
[ "$EXIT_RC" = 0 ] || fail "exit code $EXIT_RC after Cancel"
echo "PASS"
