# Shared helpers of the GUI tests: a private X server, windows found by name,
# and clean-up of everything the test started. Source it from bash.

set -u

GUI_PIDS=()
GUI_TMP=$(mktemp -d /tmp/velmora-gui.XXXXXX)

gui_cleanup() {
  local pid
  for pid in "${GUI_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${GUI_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$GUI_TMP"
}
trap gui_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts Xvfb on a free display that the server picks itself.
start_xvfb() {
  local fifo="$GUI_TMP/displayfd"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>"$GUI_TMP/xvfb.log" &
  GUI_PIDS+=($!)
  local num
  read -r -t 20 num <"$fifo" || fail "Xvfb did not start"
  export DISPLAY=":$num"
  # The desktop's keep-awake service is not part of these tests.
  unset DBUS_SESSION_BUS_ADDRESS
  export GSETTINGS_BACKEND=memory
  export NO_AT_BRIDGE=1
}

# Prints the id of the first visible window whose name matches, waiting up
# to $2 seconds (default 20).
wait_window() {
  local name=$1 limit=${2:-20} i id
  for ((i = 0; i < limit * 10; i++)); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Like wait_window, for a window other than $2.
wait_other_window() {
  local name=$1 other=$2 limit=${3:-20} i id
  for ((i = 0; i < limit * 10; i++)); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | grep -vx "$other" | head -n 1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits until no visible window matches the name.
wait_window_gone() {
  local name=$1 limit=${2:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    xdotool search --onlyvisible --name "$name" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds for process $1 (a child of this shell) to end and
# leaves its exit status in EXIT_RC. Call it directly, not in $(...).
EXIT_RC=
wait_exit() {
  local pid=$1 limit=${2:-20} i
  EXIT_RC=
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      EXIT_RC=0
      wait "$pid" || EXIT_RC=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Focuses a window and types keys into it.
send_keys() {
  local id=$1
  shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.2
  xdotool key --window "$id" --clearmodifiers "$@"
}
