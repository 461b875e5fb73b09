#!/usr/bin/env bash
# Sending with "sendcode" and "nullsession": exactly the code of session 0 on
# the clipboard; the dialog's close box ends the program with 0.
# Usage: cli_sendcode.sh VELMORA CLOSE_WINDOW
set -u
VELMORA=$1 CLOSE_WINDOW=$2
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb
gui_private_network

echo "x" >"$GUI_TMP/a.bin"
"${GUI_NET[@]}" "$VELMORA" -file "$GUI_TMP/a.bin" -sendcode -nullsession >"$GUI_TMP/out.log" 2>&1 &
APP=$!
GUI_PIDS+=("$APP")

box=$(wait_window "^Velmora: Send a file$") || fail "no code message box"
[ "$(xclip -o -selection clipboard)" = "000-000-000-000-00N" ] || fail "clipboard: $(xclip -o -selection clipboard)"
send_keys "$box" Return
dialog=$(wait_other_window "^Velmora: Send a file$" "$box") || fail "no progress dialog"

"$CLOSE_WINDOW" "$dialog" || fail "close request not sent"
wait_exit "$APP" 10 || fail "program did not end after the close box"
[ "$EXIT_RC" = 0 ] || fail "exit code $EXIT_RC after the close box"
echo "PASS"
