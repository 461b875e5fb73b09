#!/usr/bin/env bash
# The README's quick start on one machine, run exactly as written: in one
# terminal "bash scripts/run.sh -file PATH -sendcode", in another
# "bash scripts/run.sh -prompt" with the code typed in. The first start of
# the script also starts the master server, which the second finds running.
# Each side has an X server of its own; both run in a network namespace of
# this test's own, so the master server has 127.0.0.1:22999 to itself, and
# its process id and log go in a folder of the test's own. A master server
# the person started with the quick start before keeps its files in the
# build folder, untouched, and the README's command still stops it.
#
#   e2e_quickstart.sh SOURCE_DIR BUILD_DIR
set -u
SOURCE=$1 BUILD=$2
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly NAME=notes.txt
readonly SIZE=262144
readonly BOX_OPEN_WAIT=4    # seconds the sender's box stays open while the receiver waits
readonly MEETING_LIMIT=60   # seconds until the save dialog shows (the script builds first)
readonly TRANSFER_LIMIT=60

start_display SEND_D
start_display RECV_D
head -c $SIZE /dev/urandom >"$E2E_TMP/$NAME"
mkdir "$E2E_TMP/inbox"
target="$E2E_TMP/inbox/$NAME"
readonly MASTER_STATE="$E2E_TMP/master"

# The person's own master server: its process id file and log in the build
# folder, as the quick start leaves them. Where there are none, a stand-in is
# started the quick start's way (the script starts the master server, then
# stops for want of a display) in a network namespace apart, as on this
# machine's loopback outside the test's; the test removes it at the end.
readonly PERSON_PID="$BUILD/velmora-master.pid" PERSON_LOG="$BUILD/velmora-master.log"
STAND_IN=       # the stand-in's process id, while it runs
STAND_IN_FILES= # set while the files in the build folder are the stand-in's
stop_stand_in() {
  [ -z "$STAND_IN" ] || kill "$STAND_IN" 2>/dev/null
  [ -z "$STAND_IN_FILES" ] || rm -f "$PERSON_PID" "$PERSON_LOG"
  STAND_IN= STAND_IN_FILES=
}
if [ ! -e "$PERSON_PID" ] && [ ! -e "$PERSON_LOG" ]; then
  STAND_IN_FILES=yes
  on_exit stop_stand_in
  env -u DISPLAY -u WAYLAND_DISPLAY BUILD_DIR="$BUILD" \
    unshare --net -- sh -c 'ip link set lo up && exec bash "$0"' "$SOURCE/scripts/run.sh" \
    </dev/null >"$E2E_TMP/person.log" 2>&1
  STAND_IN=$(cat "$PERSON_PID" 2>/dev/null)
  grep -q "started the master server" "$E2E_TMP/person.log" || fail "the person's master server did not start"
fi
[ ! -e "$PERSON_PID" ] || cp "$PERSON_PID" "$E2E_TMP/kept.pid" || fail "cannot read $PERSON_PID"
[ ! -e "$PERSON_LOG" ] || cp "$PERSON_LOG" "$E2E_TMP/kept.log" || fail "cannot read $PERSON_LOG"

# One terminal: the quick start's command with the arguments $3..., on
# display $1, its output in the log named $2. Leaves the process in APP_PID.
quickstart() {
  local display=$1 log=$2
  shift 2
  mkdir -p "$E2E_TMP/home-$log"
  (cd "$E2E_TMP" &&
    exec env DISPLAY="$display" HOME="$E2E_TMP/home-$log" BUILD_DIR="$BUILD" MASTER_STATE_DIR="$MASTER_STATE" \
      "${E2E_APP_PREFIX[@]}" \
      bash "$SOURCE/scripts/run.sh" "$@" <&- >"$E2E_TMP/$log.log" 2>&1) &
  APP_PID=$!
  GUI_PIDS+=("$APP_PID")
}

# The script leaves the master server it started running for the other side.
on_exit "[ -f '$MASTER_STATE/velmora-master.pid' ] && kill \$(cat '$MASTER_STATE/velmora-master.pid')"

quickstart "$SEND_D" sender -file "$NAME" -sendcode
SENDER=$APP_PID
box=$(wait_window "$SEND_D" "^Velmora: Send a file$" $MEETING_LIMIT) || fail "no code box on the sending side"
grep -q "started the master server" "$E2E_TMP/sender.log" || fail "the script did not start the master server"
code=$(clipboard "$SEND_D") || fail "nothing on the sender's clipboard"
[[ "$code" =~ ^[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}$ ]] || fail "not a code: $code"

quickstart "$RECV_D" receiver -prompt
RECEIVER=$APP_PID
entry=$(wait_window "$RECV_D" "^Velmora: Receive a file$" $MEETING_LIMIT) || fail "no code entry on the receiving side"
grep -q "master server already running" "$E2E_TMP/receiver.log" || fail "the second start did not find the master server"
type_text "$RECV_D" "$entry" "$code"
send_keys "$RECV_D" "$entry" Return
rdlg=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 10 "$entry") || fail "no progress dialog on the receiving side"

# The sender's transfer starts once its box is closed.
sleep $BOX_OPEN_WAIT
no_window "$RECV_D" "^Velmora: Save file$" || fail "the transfer started while the sender's box was open"
send_keys "$SEND_D" "$box" Return
sdlg=$(wait_window "$SEND_D" "^Velmora: Send a file$" 10 "$box") || fail "no progress dialog on the sending side"

save=$(wait_window "$RECV_D" "^Velmora: Save file$" 30) || fail "no save dialog on the receiving side"
save_to "$RECV_D" "$save" "$target"

wait_title "$SEND_D" "$sdlg" "^Velmora: File $NAME successfully sent$" $TRANSFER_LIMIT ||
  fail "sender shows '$(window_name "$SEND_D" "$sdlg")'"
wait_title "$RECV_D" "$rdlg" "^Velmora: File $NAME successfully received$" 20 ||
  fail "receiver shows '$(window_name "$RECV_D" "$rdlg")'"
[ "$(sha "$target")" = "$(sha "$E2E_TMP/$NAME")" ] || fail "the saved file differs from the sent one"
end_by_button "$SEND_D" "$sdlg" "$SENDER" sender Close
end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver Close
# The person's files are as they were (a log may have grown), and the
# README's command stops the person's master server.
[ ! -e "$E2E_TMP/kept.pid" ] || cmp -s "$E2E_TMP/kept.pid" "$PERSON_PID" ||
  fail "the person's $PERSON_PID was changed or removed"
[ ! -e "$E2E_TMP/kept.log" ] || cmp -s -n "$(stat -c %s "$E2E_TMP/kept.log")" "$E2E_TMP/kept.log" "$PERSON_LOG" ||
  fail "the person's $PERSON_LOG was overwritten or removed"
if [ -n "$STAND_IN" ]; then
  kill "$(cat "$PERSON_PID")" || fail "the README's stop command failed"
  poll 10 process_ended "$STAND_IN" || fail "the person's master server still runs"
  STAND_IN=
  stop_stand_in
fi
[ -s "$MASTER_STATE/velmora-master.pid" ] || fail "the test's master server left no process id in its own folder"
echo "PASS"
