#!/usr/bin/env bash
# Receiving by typed code: lower case is accepted; blanks around a code are
# refused with a box that describes a code; Yes asks again with an empty
# entry, No ends with -1.
# Usage: cli_prompt.sh VELMORA
set -u
VELMORA=$1
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb
gui_private_network

# Types text into the entry dialog and confirms it.
enter_code() {
  local id=$1 text=$2
  focus "$DISPLAY" "$id"
  xdotool type --window "$id" --delay 20 "$text"
  xdotool key --window "$id" Return
}

readonly INVALID_CODE_TEXT="The specified Velmora code is invalid.
Velmora codes are always 19 characters long and contains only english alphabetical and numerical characters in five groups of three characters separated by hyphens('-').
Do you wish to try to enter it again?"

# Succeeds when window $1 shows the text $2 (read by OCR).
box_shows() {
  import -window "$1" "$GUI_TMP/box.png" && shows_text "$GUI_TMP/box.png" "$2"
}

# Starts the program with -prompt (its id in APP) and waits for the entry
# dialog (its id in ENTRY).
start_prompt() {
  "${GUI_NET[@]}" "$VELMORA" -prompt >"$GUI_TMP/out.log" 2>&1 &
  APP=$!
  GUI_PIDS+=("$APP")
  ENTRY=$(wait_window "^Velmora: Receive a file$") || fail "no entry dialog"
}

# Lower case, accepted: the receiving dialog opens.
start_prompt
enter_code "$ENTRY" "z00-000-000-000-00x"
dialog=$(wait_other_window "^Velmora: Receive a file$" "$ENTRY") || fail "no receiving dialog"
[ "$(xwininfo -id "$dialog" | awk '/Width:/ {print $2}')" = 500 ] || fail "not the progress dialog"
send_keys "$dialog" Escape
wait_exit "$APP" 10 || fail "program did not end after Cancel"
[ "$EXIT_RC" = 0 ] || fail "exit code $EXIT_RC after Cancel"

# Blanks refused; Yes asks again; No ends with -1.
start_prompt
enter_code "$ENTRY" " 100-000-000-000-000"
box=$(wait_other_window "^Velmora: Receive a file$" "$ENTRY") || fail "no invalid-code question"
poll 10 box_shows "$box" "$INVALID_CODE_TEXT" || fail "the box reads: $(screen_text "$GUI_TMP/box.png")"
send_keys "$box" alt+y
entry2=$(wait_other_window "^Velmora: Receive a file$" "$box") || fail "not asked again"
import -window "$entry2" "$GUI_TMP/entry.png"
enter_code "$entry2" "100-000-000-000-000 "
box2=$(wait_other_window "^Velmora: Receive a file$" "$entry2") || fail "no second invalid-code question"
send_keys "$box2" alt+n
wait_exit "$APP" 10 || fail "program did not end after No"
[ "$EXIT_RC" = 255 ] || fail "exit code $EXIT_RC after No, not -1"
echo "PASS"
