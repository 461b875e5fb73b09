#!/usr/bin/env bash
# Runs one scenario of the application harness under its own X server and
# answers the native message boxes it meets.
# Usage: harness.sh HARNESS SCENARIO ARGS...
set -u
HARNESS=$1 SCENARIO=$2
shift 2
source "$(dirname "$0")/xvfb_session.sh"
start_xvfb
gui_private_network

cd "$GUI_TMP"
truncate -s 4194304 f.bin
truncate -s 2000000 g.bin
: >e.bin
echo "x" >a.bin
# Any other file a scenario sends holds the same.
for ((i = 1; i < $#; i++)); do
  [ "${!i}" = -file ] && j=$((i + 1)) && [ ! -e "${!j}" ] && echo "x" >"${!j}"
done

VELMORA_HARNESS_SCENARIO=$SCENARIO "${GUI_NET[@]}" "$HARNESS" "$@" <&- >out.log 2>&1 &
APP=$!
GUI_PIDS+=("$APP")

# Box $1 lies on the screen.
on_screen() {
  local x y w h sw sh
  read -r x y w h < <(xdotool getwindowgeometry --shell "$1" |
    awk -F= '/^X=/ {x = $2} /^Y=/ {y = $2} /^WIDTH=/ {w = $2} /^HEIGHT=/ {h = $2} END {print x, y, w, h}')
  read -r sw sh < <(xdotool getdisplaygeometry)
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ] ||
    fail "box ${w}x$h at $x,$y beyond the screen of ${sw}x$sh"
}

# The sending roads show the link message box first.
if [[ " $* " == *" -file "* ]]; then
  box=$(wait_window "^Velmora: Send a file$") || fail "no link message box"
  sleep 0.5 # its size is set
  on_screen "$box"
  send_keys "$box" Return
fi
if [ "$SCENARIO" = error ] || [ "$SCENARIO" = thread-fails ]; then
  box=$(wait_window "^Velmora: Error$") || fail "no error message box"
  import -window "$box" "$GUI_TMP/error.png"
  on_screen "$box"
  send_keys "$box" Return
fi

wait_exit "$APP" 90 || fail "harness did not end"
cat out.log
[ "$EXIT_RC" = 0 ] || fail "harness ended with $EXIT_RC"
grep -qx PASS out.log || fail "no PASS"
echo "PASS"
