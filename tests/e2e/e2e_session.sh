# Shared helpers of the end-to-end tests: X servers of their own (one per
# side, as on two computers), the real master server, the real program on
# each side, windows found and driven by name, and the clean-up of all of it.
# Source it from bash; every wait is bounded.

set -u

readonly E2E_SKIP=77
readonly E2E_MASTER_PORT=22999       # built into the program, not configurable at run time
readonly E2E_STARTUP_TRIES=100       # of 0.1 s
readonly E2E_BLUE_MARGIN=60          # a gauge pixel is blue when B exceeds R by this much

E2E_PIDS=()
E2E_MASTER_PREFIX=()
E2E_APP_PREFIX=()
E2E_TMP=$(mktemp -d /tmp/velmora-e2e.XXXXXX)
E2E_CLEANUPS=()

e2e_cleanup() {
  local pid cmd
  for pid in "${E2E_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${E2E_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for cmd in "${E2E_CLEANUPS[@]}"; do
    eval "$cmd" || true
  done
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$E2E_TMP"/*.log; do
    [ -e "$f" ] || continue
    echo "--- $(basename "$f")" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

# Gives the test a network namespace of its own, so that its master server
# has 127.0.0.1:22999 to itself: the master server and the programs run in
# it (E2E_MASTER_PREFIX, E2E_APP_PREFIX), while the X servers stay outside
# and are reached through their sockets in the file system (an X server
# started inside would take over the socket file of a display in use
# elsewhere). Skipped where namespaces are not available.
e2e_private_network() {
  local ns="velmora-e2e-$$"
  if [ "$(id -u)" -ne 0 ] || ! ip netns add "$ns" 2>/dev/null; then
    echo "SKIP: no network namespaces here (needs root and ip netns)" >&2
    exit $E2E_SKIP
  fi
  E2E_CLEANUPS+=("ip netns del '$ns'")
  ip -n "$ns" link set lo up || fail "loopback not up in $ns"
  E2E_MASTER_PREFIX=(ip netns exec "$ns")
  E2E_APP_PREFIX=(ip netns exec "$ns")
}

# Starts an X server on a display it picks itself and stores the display
# (":N") in the variable named by $1: start_display VAR.
start_display() {
  local var=$1 fifo num
  fifo=$(mktemp -u "$E2E_TMP/displayfd.XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>>"$E2E_TMP/xvfb.err" &
  E2E_PIDS+=($!)
  read -r -t 20 num <"$fifo" || fail "Xvfb did not start"
  rm -f "$fifo"
  printf -v "$var" ':%s' "$num"
  # The desktop's services are not part of these tests.
  unset DBUS_SESSION_BUS_ADDRESS
  export GSETTINGS_BACKEND=memory
  export NO_AT_BRIDGE=1
}

# Starts the master server with extra options ($2...) bound to $1, port 22999,
# under the command prefix in E2E_MASTER_PREFIX (e.g. "ip netns exec NS").
start_master() {
  local bind=$1 i
  shift
  "${E2E_MASTER_PREFIX[@]}" "$MASTER" --bind "$bind" --port $E2E_MASTER_PORT "$@" >"$E2E_TMP/master.log" 2>&1 &
  E2E_PIDS+=($!)
  for ((i = 0; i < E2E_STARTUP_TRIES; i++)); do
    grep -q "listening on $bind:$E2E_MASTER_PORT" "$E2E_TMP/master.log" && return 0
    sleep 0.1
  done
  fail "master server did not start"
}

# Starts the program on display $1 with the log name $2 and the arguments
# $3...; the command prefix in E2E_APP_PREFIX goes in front (e.g. "ip netns
# exec NS"). Leaves the process id in APP_PID.
APP_PID=
start_app() {
  local display=$1 log=$2 program
  shift 2
  program=$(readlink -f "$VELMORA")
  # A home of its own: the desktop's recent files and settings stay apart,
  # and the dialogs open in an empty folder.
  mkdir -p "$E2E_TMP/home-$log"
  (cd "$E2E_TMP/home-$log" &&
    exec env DISPLAY="$display" HOME="$E2E_TMP/home-$log" "${E2E_APP_PREFIX[@]}" "$program" "$@" -debug \
      <&- >"$E2E_TMP/$log.log" 2>&1) &
  APP_PID=$!
  E2E_PIDS+=("$APP_PID")
}

# Prints the id of the first visible window on display $1 whose name matches
# $2 and that is not $4, waiting up to $3 seconds.
wait_window() {
  local display=$1 name=$2 limit=${3:-20} other=${4:-none} i id deadline
  deadline=$((SECONDS + limit))
  for ((i = 0; i < limit * 10 && SECONDS <= deadline; i++)); do
    id=$(DISPLAY=$display xdotool search --onlyvisible --name "$name" 2>/dev/null | grep -vx "$other" | head -n 1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to $4 seconds until window $2 on display $1 has a name matching $3.
wait_title() {
  local display=$1 id=$2 pattern=$3 limit=${4:-20} i deadline
  deadline=$((SECONDS + limit))
  for ((i = 0; i < limit * 10 && SECONDS <= deadline; i++)); do
    [[ "$(window_name "$display" "$id")" =~ $pattern ]] && return 0
    sleep 0.1
  done
  return 1
}

window_name() {
  DISPLAY=$1 xdotool getwindowname "$2" 2>/dev/null
}

# Waits up to $2 seconds for process $1 (a child of this shell) to end and
# leaves its exit status in EXIT_RC. Call it directly, not in $(...).
EXIT_RC=
wait_exit() {
  local pid=$1 limit=${2:-20} i deadline
  EXIT_RC=
  deadline=$((SECONDS + limit))
  for ((i = 0; i < limit * 10 && SECONDS <= deadline; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      EXIT_RC=0
      wait "$pid" || EXIT_RC=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

focus() {
  DISPLAY=$1 xdotool windowfocus --sync "$2" 2>/dev/null || DISPLAY=$1 xdotool windowfocus "$2"
  sleep 0.3
}

# Focuses window $2 on display $1 and presses the keys $3...
send_keys() {
  local display=$1 id=$2
  shift 2
  focus "$display" "$id"
  DISPLAY=$display xdotool key --clearmodifiers "$@"
}

# Focuses window $2 on display $1 and types the text $3 as a person would.
type_text() {
  focus "$1" "$2"
  DISPLAY=$1 xdotool type --delay 20 "$3"
}

window_size() { # display id -> "WIDTH HEIGHT"
  DISPLAY=$1 xwininfo -id "$2" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w, h}'
}

# Clicks the button at the bottom right of the progress dialog: Cancel while
# it runs, Close once it has finished.
click_dialog_button() {
  local display=$1 id=$2 w h
  read -r w h <<<"$(window_size "$display" "$id")"
  DISPLAY=$display xdotool mousemove --window "$id" $((w - 40)) $((h - 25)) click 1
}

clipboard() {
  DISPLAY=$1 xclip -o -selection clipboard 2>/dev/null
}

# Saves a picture of window $2 on display $1 as $3.
shoot() {
  DISPLAY=$1 import -window "$2" "$3" 2>/dev/null || fail "no screenshot of $2"
}

# The gauge of a progress dialog picture $1, seen along a column: prints
# "full" when the columns 30 pixels in from both edges hold blue pixels,
# "empty" when neither does, "partial" otherwise.
gauge_state() {
  local shot=$1 w left right
  w=$(identify -format '%w' "$shot")
  left=$(blue_pixels "$shot" 30)
  right=$(blue_pixels "$shot" $((w - 30)))
  if [ "$left" -gt 0 ] && [ "$right" -gt 0 ]; then
    echo full
  elif [ "$left" -eq 0 ] && [ "$right" -eq 0 ]; then
    echo empty
  else
    echo partial
  fi
}

blue_pixels() { # picture column -> count of blue pixels in that column
  convert "$1" -crop "1x100000+$2+0" +repage -depth 8 txt:- |
    awk -v m=$E2E_BLUE_MARGIN -F'[(),]+' 'NR > 1 { if ($5 - $3 > m) n++ } END { print n + 0 }'
}

# Keeps picture $1 as $2 in the folder SHOT_DIR, when the test was given one.
keep() {
  [ -z "${SHOT_DIR:-}" ] || { mkdir -p "$SHOT_DIR" && cp "$1" "$SHOT_DIR/$2"; } || fail "picture $2 not kept"
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

# The text of picture $1 as read by OCR, in lower case with letters and
# digits only, so that line breaks and punctuation do not matter.
screen_text() {
  convert "$1" -colorspace gray -resize 200% "$E2E_TMP/ocr.png" || return 1
  # One thread: the tests run side by side.
  OMP_THREAD_LIMIT=1 tesseract "$E2E_TMP/ocr.png" - 2>/dev/null | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9'
}

# Succeeds when picture $1 shows the text $2 (compared as screen_text does).
shows_text() {
  local want
  want=$(printf '%s' "$2" | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9')
  [[ "$(screen_text "$1")" == *"$want"* ]]
}

# Waits up to $4 seconds until window $2 on display $1 shows the text $3;
# leaves the last picture in $E2E_TMP/last-<id>.png.
wait_text() {
  local display=$1 id=$2 text=$3 limit=${4:-20} deadline shot
  shot="$E2E_TMP/last-$id.png"
  deadline=$((SECONDS + limit))
  while :; do
    shoot "$display" "$id" "$shot"
    shows_text "$shot" "$text" && return 0
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}
