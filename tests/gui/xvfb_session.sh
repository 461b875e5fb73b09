# Shared helpers of the GUI tests: private X servers, windows found by name,
# and clean-up of everything the test started. Source it from bash; every
# wait is bounded in count and time.
#
# The helpers that take a display ($1) serve tests with several X servers
# (see tests/e2e/e2e_session.sh); the short forms below them act on the one
# X server start_xvfb makes the DISPLAY.

set -u

GUI_PIDS=()     # ended at exit
GUI_CLEANUPS=() # shell commands run at exit, after those processes have ended
GUI_DISPLAYS=() # "VAR=:N" for each X server started here, pictured when the test fails
GUI_TMP=$(mktemp -d "/tmp/${GUI_TMP_NAME:-velmora-gui}.XXXXXX")
readonly GUI_SKIP_RC=77
readonly GUI_KEEP_SHOT_LIMIT=30 # seconds for a picture of a whole screen on a busy machine
readonly GUI_KEY_REPEAT_DELAY_MS=60000 # a key held this long repeats: never, in a test
readonly GUI_XVFB_START_LIMIT=60 # seconds for an X server to start on a busy machine

# A test that fails keeps what shows the failure: a picture of each of its X
# servers as they stand (taken before anything is ended), the pictures it took
# and the logs of its programs, in a folder of its own under VELMORA_FAILURE_DIR
# (the test's name there, set by CMake) or else ./failures/SCRIPT. The folder
# is named in the test's output.
gui_keep_failure() {
  local base dir entry var display f
  base=${VELMORA_FAILURE_DIR:-$PWD/failures/$(basename "$0" .sh)}
  dir="$base/$(date +%Y%m%d-%H%M%S).$$"
  mkdir -p "$dir" || return 1
  for entry in "${GUI_DISPLAYS[@]}"; do
    var=${entry%%=*} display=${entry#*=}
    DISPLAY=$display timeout $GUI_KEEP_SHOT_LIMIT import -window root "$dir/screen-$var.png" 2>/dev/null ||
      echo "no picture of $var ($display)" >>"$dir/missing.txt"
  done
  for f in "$GUI_TMP"/*; do
    [ -f "$f" ] || continue
    case "$f" in *.log | *.png | *.txt | *.err | *.at) cp "$f" "$dir/" ;; esac
  done
  echo "kept for the failure: $dir" >&2
}

gui_cleanup() {
  local rc=$? pid cmd
  if [ "$rc" -ne 0 ] && [ "$rc" -ne $GUI_SKIP_RC ]; then
    gui_keep_failure || echo "the failure's pictures and logs could not be kept" >&2
  fi
  for pid in "${GUI_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${GUI_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for cmd in "${GUI_CLEANUPS[@]}"; do
    eval "$cmd" || true
  done
  rm -rf "$GUI_TMP"
}
trap gui_cleanup EXIT

# Runs the shell command $1 at exit, once every process started here has ended.
on_exit() {
  GUI_CLEANUPS+=("$1")
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs the command $2... every 0.1 s until it succeeds, for up to $1 seconds.
poll() {
  local limit=$1 i deadline
  shift
  deadline=$((SECONDS + limit))
  for ((i = 0; i < limit * 10 && SECONDS <= deadline; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Starts an X server on a display it picks itself and stores the display
# (":N") in the variable named by $1: start_display VAR. Its screen is
# GUI_SCREEN pixels (WIDTHxHEIGHT) when that is set, else 1280x1024.
start_display() {
  local var=$1 fifo num
  fifo=$(mktemp -u "$GUI_TMP/displayfd.XXXXXX")
  mkfifo "$fifo"
  # Keys do not repeat: on a busy machine the time between xdotool's press
  # and release of a key can outlast the usual delay, and "l" would be typed as "llll".
  Xvfb -displayfd 3 -screen 0 "${GUI_SCREEN:-1280x1024}x24" -nolisten tcp -ardelay $GUI_KEY_REPEAT_DELAY_MS \
    3>"$fifo" 2>>"$GUI_TMP/xvfb.err" &
  GUI_PIDS+=($!)
  read -r -t $GUI_XVFB_START_LIMIT num <"$fifo" || fail "Xvfb did not start"
  rm -f "$fifo"
  printf -v "$var" ':%s' "$num"
  GUI_DISPLAYS+=("$var=:$num")
  # The desktop's services (keep-awake among them) are not part of these tests.
  unset DBUS_SESSION_BUS_ADDRESS
  export GSETTINGS_BACKEND=memory
  export NO_AT_BRIDGE=1
}

# The programs look for their master server at localhost, UDP port 22999,
# where scripts/run.sh leaves one running. A test runs each program it starts
# behind the command prefix GUI_NET, in a network namespace of the program's
# own with nothing in it but a loopback that is up, so no program of a test
# meets a master server the test did not start, nor a program of another
# test. The X server stays outside; a program reaches it through its socket
# file (abstract sockets belong to a network namespace). The process id of a
# command started through the prefix ($!) is the program's own: the prefix
# ends by replacing itself with the program.
GUI_NET=()

# Sets GUI_NET; without root, a user namespace of the caller's own gives the
# right to make the network namespace. Skips the test (exit code 77) where
# neither can be made.
gui_private_network() {
  local ip
  ip=$(PATH="$PATH:/usr/sbin:/sbin" command -v ip) || {
    echo "SKIP: no ip command to set up a network namespace" >&2
    exit 77
  }
  if [ "$(id -u)" -eq 0 ]; then
    GUI_NET=(unshare --net)
  else
    GUI_NET=(unshare --user --map-root-user --net)
  fi
  GUI_NET+=(-- sh -c '"$0" link set lo up && exec "$@"' "$ip")
  if ! "${GUI_NET[@]}" true 2>"$GUI_TMP/net.err"; then
    echo "SKIP: no network namespace for the programs here: $(cat "$GUI_TMP/net.err")" >&2
    exit 77
  fi
}

# Prints the id of the first visible window on display $1 whose name matches
# $2 and that is not $3; fails when there is none.
window_id() {
  local id
  id=$(DISPLAY=$1 xdotool search --onlyvisible --name "$2" 2>/dev/null | grep -vx "$3" | head -n 1)
  [ -n "$id" ] && echo "$id"
}

# Like window_id, waiting up to $3 seconds (default 20); $4 is the window to
# pass over (none when not given).
find_window() {
  poll "${3:-20}" window_id "$1" "$2" "${4:-none}"
}

no_window() { # display name -> succeeds when no visible window matches
  ! DISPLAY=$1 xdotool search --onlyvisible --name "$2" >/dev/null 2>&1
}

focus() {
  DISPLAY=$1 xdotool windowfocus --sync "$2" 2>/dev/null || DISPLAY=$1 xdotool windowfocus "$2"
  sleep 0.3
}

process_ended() {
  ! kill -0 "$1" 2>/dev/null
}

# Waits up to $2 seconds for process $1 (a child of this shell) to end and
# leaves its exit status in EXIT_RC. Call it directly, not in $(...).
EXIT_RC=
wait_exit() {
  local pid=$1
  EXIT_RC=
  poll "${2:-20}" process_ended "$pid" || return 1
  EXIT_RC=0
  wait "$pid" || EXIT_RC=$?
}

# The text of picture $1 as read by OCR, in lower case with letters and
# digits only, so that line breaks and punctuation do not matter.
screen_text() {
  convert "$1" -colorspace gray -resize 200% "$GUI_TMP/ocr.png" || return 1
  # One thread: the tests run side by side.
  OMP_THREAD_LIMIT=1 tesseract "$GUI_TMP/ocr.png" - 2>/dev/null | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9'
}

# Succeeds when picture $1 shows the text $2 (compared as screen_text does).
shows_text() {
  local want
  want=$(printf '%s' "$2" | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9')
  [[ "$(screen_text "$1")" == *"$want"* ]]
}

# One X server for the whole test, as the DISPLAY.
start_xvfb() {
  start_display DISPLAY
  export DISPLAY
}

# Prints the id of the first visible window whose name matches, waiting up
# to $2 seconds (default 20).
wait_window() {
  find_window "$DISPLAY" "$1" "${2:-20}"
}

# Like wait_window, for a window other than $2.
wait_other_window() {
  find_window "$DISPLAY" "$1" "${3:-20}" "$2"
}

# Waits until no visible window matches the name.
wait_window_gone() {
  poll "${2:-20}" no_window "$DISPLAY" "$1"
}

# Focuses a window and sends keys to it.
send_keys() {
  local id=$1
  shift
  focus "$DISPLAY" "$id"
  xdotool key --window "$id" --clearmodifiers "$@"
}
