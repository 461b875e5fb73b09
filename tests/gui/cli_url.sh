#!/usr/bin/env bash
# Receiving by link: valid values open the receiving dialog, invalid ones show
# the invalid-code box and end with -1.
# Usage: cli_url.sh VELMORA
set -u
VELMORA=$1
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb
gui_private_network

accepted=("a://100-000-000-000-000/" "a://z00-000-000-000-00x/" "ab://100-000-000-000-000/x" "100-000-000-000-000")
refused=("abc/" "ab/c" "a://b/100-000-000-000-000/" "a://EFF-V5S-GLM-H5H-30C/")

for value in "${accepted[@]}"; do
  "${GUI_NET[@]}" "$VELMORA" -url "$value" >"$GUI_TMP/out.log" 2>&1 &
  APP=$!
  GUI_PIDS+=("$APP")
  dialog=$(wait_window "^Velmora: Receive a file$") || fail "$value: no receiving dialog"
  xdotool search --onlyvisible --name "Invalid code" >/dev/null && fail "$value: invalid-code box shown"
  send_keys "$dialog" Escape
  wait_exit "$APP" 10 || fail "$value: program did not end after Cancel"
  [ "$EXIT_RC" = 0 ] || fail "$value: exit code $EXIT_RC"
done

for value in "${refused[@]}"; do
  "${GUI_NET[@]}" "$VELMORA" -url "$value" >"$GUI_TMP/out.log" 2>&1 &
  APP=$!
  GUI_PIDS+=("$APP")
  box=$(wait_window "^Velmora: Invalid code$") || fail "$value: no invalid-code box"
  send_keys "$box" Return
  wait_exit "$APP" 10 || fail "$value: program did not end"
  [ "$EXIT_RC" = 255 ] || fail "$value: exit code $EXIT_RC, not -1"
  xdotool search --onlyvisible --name "Receive a file" >/dev/null && fail "$value: a dialog is left"
done
echo "PASS"
