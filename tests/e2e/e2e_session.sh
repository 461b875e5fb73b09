# Shared helpers of the end-to-end tests: X servers of their own (one per
# side, as on two computers), the real master server, the real program on
# each side, windows found and driven by name, and the clean-up of all of it.
# Source it from bash; every wait is bounded.
#
# It builds on the GUI tests' helpers (tests/gui/xvfb_session.sh): X servers
# from start_display, processes in GUI_PIDS and commands given to on_exit
# are ended at exit. The window helpers here name their display first and
# take the place of that file's single-display short forms.

set -u

GUI_TMP_NAME=velmora-e2e
source "$(dirname "${BASH_SOURCE[0]}")/../gui/xvfb_session.sh"

readonly E2E_SKIP=77
readonly E2E_MASTER_PORT=22999       # built into the program, not configurable at run time
readonly E2E_STARTUP_TRIES=100       # of 0.1 s
readonly E2E_BLUE_MARGIN=60          # a gauge pixel is blue when B exceeds R by this much

E2E_MASTER_PREFIX=()
E2E_APP_PREFIX=()
E2E_NS=
readonly E2E_TMP=$GUI_TMP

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
  local ns="velmora-e2e-$$" err
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: no network namespaces here: they need root" >&2
    exit $E2E_SKIP
  fi
  if ! err=$(ip netns add "$ns" 2>&1); then
    echo "SKIP: no network namespaces here: \"ip netns add $ns\" failed: $err" >&2
    exit $E2E_SKIP
  fi
  # Whatever still runs in it (a master server left in the background) ends with it.
  on_exit "ip netns pids '$ns' | xargs -r kill; ip netns del '$ns'"
  if ! err=$(ip netns exec "$ns" true 2>&1); then
    echo "SKIP: no program can run in a network namespace here: \"ip netns exec $ns true\" failed: $err" >&2
    exit $E2E_SKIP
  fi
  E2E_NS=$ns
  ip -n "$ns" link set lo up || fail "loopback not up in $ns"
  E2E_MASTER_PREFIX=(ip netns exec "$ns")
  E2E_APP_PREFIX=(ip netns exec "$ns")
}

# Starts the master server with extra options ($2...) bound to $1, port 22999,
# under the command prefix in E2E_MASTER_PREFIX (e.g. "ip netns exec NS").
# With $1 empty it is started as a user starts it, without options: on all
# addresses, port 22999.
start_master() {
  local bind=$1 i listening
  shift
  if [ -n "$bind" ]; then
    "${E2E_MASTER_PREFIX[@]}" "$MASTER" --bind "$bind" --port $E2E_MASTER_PORT "$@" >"$E2E_TMP/master.log" 2>&1 &
    listening="$bind:$E2E_MASTER_PORT"
  else
    "${E2E_MASTER_PREFIX[@]}" "$MASTER" "$@" >"$E2E_TMP/master.log" 2>&1 &
    listening="0.0.0.0:$E2E_MASTER_PORT"
  fi
  GUI_PIDS+=($!)
  for ((i = 0; i < E2E_STARTUP_TRIES; i++)); do
    grep -q "listening on $listening" "$E2E_TMP/master.log" && return 0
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
  GUI_PIDS+=("$APP_PID")
}

# Starts the sender of file $2 on display $1 with -sendcode (in E2E_APP_PREFIX),
# reads the transfer code from its clipboard and closes the code box with Enter.
# Leaves the process id in SENDER, the code in SEND_CODE and the progress
# dialog's id in SEND_DIALOG.
SENDER= SEND_CODE= SEND_DIALOG=
start_code_sender() {
  local display=$1 box
  start_app "$display" sender -file "$2" -sendcode
  SENDER=$APP_PID
  box=$(wait_window "$display" "^Velmora: Send a file$") || fail "no code box on host A"
  SEND_CODE=$(clipboard "$display") || fail "nothing on host A's clipboard"
  send_keys "$display" "$box" Return
  SEND_DIALOG=$(wait_window "$display" "^Velmora: Send a file$" 10 "$box") || fail "no progress dialog on host A"
}

# Builds the NAT lab $1 (tests/lab/natlab.sh, named by NATLAB), removed at
# exit, with "localhost" naming the master server's host for the programs
# in it; sets the lab's NATLAB_* names.
e2e_lab_up() {
  on_exit "'$NATLAB' down '$1'"
  "$NATLAB" up "$1" || fail "lab did not come up"
  "$NATLAB" hosts "$1" localhost || fail "no host name for the master server"
  eval "$("$NATLAB" info "$1")"
}

# In a lab of e2e_lab_up: an X server for each side (SEND_D, RECV_D; they stay
# in this namespace, and the programs reach them through their sockets in the
# file system), the master server on the lab's WAN as the README runs it (no
# options), $2 random bytes in the file $1, its sender on host A (as
# start_code_sender), and host B as the place of the programs started next.
e2e_lab_sender() {
  start_display SEND_D
  start_display RECV_D
  E2E_MASTER_PREFIX=(ip netns exec "$NATLAB_NS_WAN")
  start_master ""
  head -c "$2" /dev/urandom >"$1"
  E2E_APP_PREFIX=(ip netns exec "$NATLAB_NS_HOST_A")
  start_code_sender "$SEND_D" "$1"
  E2E_APP_PREFIX=(ip netns exec "$NATLAB_NS_HOST_B")
}

# Starts the receiver on display $1 with -prompt (in E2E_APP_PREFIX) and
# types the code $2 into its entry dialog. Leaves the process id in RECEIVER
# and the progress dialog's id in RECV_DIALOG.
RECEIVER= RECV_DIALOG=
start_code_receiver() {
  local display=$1 entry
  start_app "$display" receiver -prompt
  RECEIVER=$APP_PID
  entry=$(wait_window "$display" "^Velmora: Receive a file$") || fail "no entry dialog on host B"
  type_text "$display" "$entry" "$2"
  send_keys "$display" "$entry" Return
  RECV_DIALOG=$(wait_window "$display" "^Velmora: Receive a file$" 10 "$entry") || fail "no progress dialog on host B"
}

# Types the path $3 over the name in save dialog $2 on display $1 and
# presses Enter.
save_to() {
  send_keys "$1" "$2" ctrl+a
  type_text "$1" "$2" "$3"
  send_keys "$1" "$2" Return
}

# On the receiving display RECV_D: types a path into save dialog $1 and
# presses Enter; with "replace" as $3 it also answers the question whether
# to replace the file with its default button, as a person pressing Enter
# twice does. The answer is taken when the question goes, and then the save
# dialog; on a busy machine either can take seconds. A question still there
# long after Enter gets Enter again; a new question is answered at once.
readonly E2E_ANSWER_LIMIT=90   # seconds for the question, its answer and the save dialog's close
readonly E2E_ANSWER_AGAIN_S=10 # Enter again when the same question is still there this long after it
save_as() {
  local dialog=$1 path=$2 replace=${3:-} question answered= answered_at=0 deadline
  save_to "$RECV_D" "$dialog" "$path"
  [ "$replace" = replace ] || return 0
  deadline=$((SECONDS + E2E_ANSWER_LIMIT))
  while ! no_window "$RECV_D" "^Velmora: Save file$"; do
    [ $SECONDS -lt $deadline ] || {
      [ -n "$answered" ] || fail "no question whether to replace $path"
      fail "the save dialog stayed open $E2E_ANSWER_LIMIT s after the question whether to replace $path"
    }
    question=$(replace_question_id "$RECV_D") || question=
    if [ -n "$question" ] && { [ "$question" != "$answered" ] || [ $((SECONDS - answered_at)) -ge $E2E_ANSWER_AGAIN_S ]; }; then
      [ "$question" != "$answered" ] ||
        echo "the question whether to replace is still open $E2E_ANSWER_AGAIN_S s after Enter; pressing Enter again" >&2
      send_keys "$RECV_D" "$question" Return
      answered=$question answered_at=$SECONDS
    fi
    sleep 0.2
  done
  [ -n "$answered" ] || fail "the save dialog closed without the question whether to replace $path"
}

# Prints the id of the first visible window on display $1 whose name matches
# $2 and that is not $4, waiting up to $3 seconds.
wait_window() {
  find_window "$@"
}

title_matches() { # display id pattern
  [[ "$(window_name "$1" "$2")" =~ $3 ]]
}

# Waits up to $4 seconds until window $2 on display $1 has a name matching $3.
wait_title() {
  poll "${4:-20}" title_matches "$1" "$2" "$3"
}

window_name() {
  DISPLAY=$1 xdotool getwindowname "$2" 2>/dev/null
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

# The toolkit asks whether to replace a file in a window of its own that has no name: the
# visible one on display $1 that is neither the root, nor one of the toolkit's 1x1 windows,
# nor a pop-up (override-redirect: a menu or a tooltip, which takes no Enter).
replace_question_id() {
  local id info
  for id in $(DISPLAY=$1 xdotool search --onlyvisible --name '^$' 2>/dev/null); do
    info=$(DISPLAY=$1 xwininfo -id "$id" 2>/dev/null) || continue
    grep -q '(the root window)' <<<"$info" && continue
    grep -q 'Override Redirect State: yes' <<<"$info" && continue
    [ "$(window_size "$1" "$id")" = "1 1" ] && continue
    echo "$id"
    return 0
  done
  return 1
}

# Clicks the button at the bottom right of progress dialog $2 on display $1:
# Cancel while it runs, Close once it has finished.
click_dialog_button() {
  local display=$1 id=$2 w h
  read -r w h <<<"$(window_size "$display" "$id")"
  DISPLAY=$display xdotool mousemove --window "$id" $((w - 40)) $((h - 25)) click 1
}

# Clicks that button ($5, e.g. Close) of progress dialog $2 on display $1
# and checks that the program $3 (called $4 in messages) ends with 0.
end_by_button() {
  local display=$1 dialog=$2 pid=$3 who=$4 what=$5
  click_dialog_button "$display" "$dialog"
  wait_exit "$pid" 10 || fail "$who did not end after $what"
  [ "$EXIT_RC" = 0 ] || fail "$who ended with $EXIT_RC after $what"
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

# Waits up to $4 seconds, and for at least E2E_MIN_READINGS pictures (OCR
# alone can take seconds on a busy machine), until window $2 on display $1
# shows the text $3; leaves the last picture in $E2E_TMP/last-<id>.png.
readonly E2E_MIN_READINGS=3
wait_text() {
  local display=$1 id=$2 text=$3 limit=${4:-20} deadline shot n=0
  shot="$E2E_TMP/last-$id.png"
  deadline=$((SECONDS + limit))
  while :; do
    shoot "$display" "$id" "$shot"
    shows_text "$shot" "$text" && return 0
    n=$((n + 1))
    [ $SECONDS -lt $deadline ] || [ $n -lt $E2E_MIN_READINGS ] || return 1
    sleep 0.5
  done
}

# The finished dialog $2 on display $1, pictured until one picture shows the
# text $3, the Close button and a full gauge, for up to $4 seconds (and at
# least E2E_MIN_READINGS pictures): the dialog redraws itself, and is refitted
# to its new text, after its title has changed, and a busy machine can picture
# it half-drawn. Keeps that picture as $5; fails naming what the last picture
# lacked, which it leaves as $5.
expect_finished_picture() {
  local display=$1 id=$2 text=$3 limit=$4 out=$5 deadline n=0 read gauge
  deadline=$((SECONDS + limit))
  while :; do
    shoot "$display" "$id" "$out"
    read=$(screen_text "$out")
    gauge=$(gauge_state "$out")
    [[ "$read" == *"$(printf '%s' "$text" | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9')"* && "$read" == *close* ]] &&
      [ "$gauge" = full ] && return 0
    n=$((n + 1))
    [ $SECONDS -lt $deadline ] || [ $n -lt $E2E_MIN_READINGS ] || break
    sleep 0.5
  done
  fail "$(basename "$out" .png): after $n pictures in $limit s the gauge is $gauge and OCR reads: $read"
}

# Shapes the loopback of the test's own network namespace to the rate $1
# (e.g. 16mbit): every datagram between the programs, and to the master
# server, waits in a token bucket. Its queue holds more than the uTP delay
# target, so the rate is steady rather than lossy.
e2e_shape_loopback() {
  [ -n "$E2E_NS" ] || fail "no network namespace of the test's own to shape"
  tc -n "$E2E_NS" qdisc add dev lo root tbf rate "$1" burst 32kb latency 400ms || fail "loopback not shaped"
}

# The value of the time row $2 ("elapsed", "estimated" or "remaining") in
# progress dialog picture $1, read by OCR: seconds, or "unknown".
time_row() {
  local text digits
  text=$(screen_text "$1") || return 1
  if [[ "$text" =~ $2time(unknown|[0-9]+) ]]; then
    digits=${BASH_REMATCH[1]}
  else
    return 1
  fi
  if [ "$digits" = unknown ]; then
    echo unknown
  elif [ ${#digits} -ge 5 ]; then
    # H:MM:SS read without its colons: the last four digits are minutes and seconds
    echo $((10#${digits:0:${#digits}-4} * 3600 + 10#${digits: -4:2} * 60 + 10#${digits: -2}))
  else
    return 1
  fi
}

# The names in folder $1, hidden ones included, on one line: a test compares it
# with exactly the files it expects there.
listing() { ls -A "$1" | tr '\n' ' '; }

now_ms() { # without a process of its own: the samplers call it often
  local t=${EPOCHREALTIME//[.,]/}
  echo "${t:0:${#t}-3}"
}

# An end that one side makes (Cancel, a signal, a lost display) reaches the
# other side's engine within TOLD_LIMIT_MS: its log then says the transfer
# failed. The error box that shows it follows; a busy machine can hold a window
# back for seconds, so the box is waited for, not timed.
readonly TOLD_LIMIT_MS=2000
# Prints the milliseconds from now_ms value $1 until the -debug log of program
# $2 ("sender" or "receiver") says its transfer failed, once display $3 shows
# that program's error box; fails when either has not come after 30 s.
told_since() {
  local t0=$1 who=$2 display=$3 told
  poll 30 grep -q "The transfer failed" "$E2E_TMP/$who.log" || fail "the $who's log says nothing of the end"
  told=$(($(now_ms) - t0))
  wait_window "$display" "^Velmora: Error$" 30 >/dev/null || fail "no error box on the $who's side"
  echo "$told"
}

# Takes SHOTS_PER_READING pictures of progress dialog $2 on display $1, a
# tenth of a second apart, as $3-N.png, each with the moments (milliseconds)
# before and after it was taken in $3-N.at: on a busy machine taking a
# picture can last a second or more. A picture taken while the dialog
# redraws, or misread by OCR, leaves the others to read.
readonly SHOTS_PER_READING=2
shoot_reading() {
  local n before
  for ((n = 0; n < SHOTS_PER_READING; n++)); do
    before=$(now_ms)
    shoot "$1" "$2" "$3-$n.png"
    echo "$before $(now_ms)" >"$3-$n.at"
    sleep 0.1
  done
}

# The first picture of reading $1 (see shoot_reading) whose three time rows
# OCR reads: prints its file and its two moments; fails when none is readable.
readable_shot() {
  local n
  for ((n = 0; n < SHOTS_PER_READING; n++)); do
    time_row "$1-$n.png" elapsed >/dev/null && time_row "$1-$n.png" estimated >/dev/null &&
      time_row "$1-$n.png" remaining >/dev/null && { echo "$1-$n.png $(cat "$1-$n.at")"; return 0; }
  done
  return 1
}
