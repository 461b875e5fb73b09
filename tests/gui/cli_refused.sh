#!/usr/bin/env bash
# Starts that are refused end with -1 and never show a progress dialog: parse
# errors (no help switch, no long form, "/" starts nothing, unknown names) and
# a path that is not a file, which ends silently.
# Usage: cli_refused.sh VELMORA
set -u
VELMORA=$1
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb
gui_private_network
mkdir "$GUI_TMP/folder"

run_refused() {
  "${GUI_NET[@]}" "$VELMORA" "$@" >"$GUI_TMP/out.log" 2>&1 &
  local app=$!
  GUI_PIDS+=("$app")
  wait_exit "$app" 20 || fail "$*: program did not end"
  [ "$EXIT_RC" = 255 ] || fail "$*: exit code $EXIT_RC, not -1"
}

for args in "-help" "-h" "--url=a" "--url" "/url" "-bogus" "stray"; do
  run_refused $args
  grep -q "Usage: " "$GUI_TMP/out.log" || fail "$args: no usage text"
done
run_refused -file "$GUI_TMP/missing.txt"
[ -s "$GUI_TMP/out.log" ] && fail "missing file: something was printed"
run_refused -file "$GUI_TMP/folder"
[ -s "$GUI_TMP/out.log" ] && fail "folder: something was printed"
xdotool search --onlyvisible --name "." >/dev/null && fail "a window was left"
echo "PASS"
