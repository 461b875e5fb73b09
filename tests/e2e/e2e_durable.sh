#!/usr/bin/env bash
# What arrives lasts, and what does not arrive leaves nothing, with the two
# real programs on one machine (each on an X server of its own, meeting
# through the real master server in a network namespace of the test's own).
#
#   e2e_durable.sh VELMORA MASTER SLOW_SYNC_LIBRARY MODE
#
# MODE: "killed"         the receiver is killed (SIGKILL) midway: nothing of
#                        the file is ever seen in its folder
#       "sync-new"       the system calls of a receiver saving a new file:
#       "sync-replaced"  the same, replacing a file: the bytes are synced
#                        before the file gets its name, the folder after
#       "slow-sync"      the receiver's disk takes 20 s to sync the file it
#                        replaces: both sides still end in success
#       "slower-sync"    the same with 75 s, longer than either side waits for
#                        a silent peer
#       "shared-group"   a receiver that is not root replaces another user's
#                        file in a shared folder: the file keeps its group
#                        and mode
#       "sticky"         a receiver that is not root picks another user's
#                        file in a sticky folder: refused at once as a file it
#                        cannot write, and the save dialog comes again
set -u
VELMORA=$1 MASTER=$2 SLOW_SYNC=$(readlink -f "$3") MODE=$4
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly NAME=payload.bin
readonly SENT_DIR="$E2E_TMP/sent"
readonly SENT="$SENT_DIR/$NAME"
readonly INBOX="$E2E_TMP/inbox"
readonly MEETING_LIMIT=30     # seconds until the save dialog shows
readonly TRANSFER_LIMIT=120   # seconds for the bytes to flow
SLOW_SYNC_SECONDS=20 # the slow disk's sync
[ "$MODE" = slower-sync ] && SLOW_SYNC_SECONDS=75
readonly SHAPED_RATE=16mbit   # slow enough to kill the receiver midway
readonly SENT_SIZE=3000000
readonly SLOW_SIZE=30000000
readonly OLD_SIZE=300000
readonly OPEN_WRITE_TEXT="ERROR: Failed to open file for writing. Try another filename (ERROR_FILE_OPENWRITE)"

start_display SEND_D
start_display RECV_D
[ "$MODE" = killed ] && e2e_shape_loopback $SHAPED_RATE
start_master 127.0.0.1

mkdir "$SENT_DIR" "$INBOX"
if [ "$MODE" = killed ]; then
  head -c $SLOW_SIZE /dev/urandom >"$SENT"
else
  head -c $SENT_SIZE /dev/urandom >"$SENT"
fi
cp "$SENT" "$E2E_TMP/original"
case "$MODE" in
  sync-replaced | slow-sync | slower-sync) head -c $OLD_SIZE /dev/urandom >"$INBOX/$NAME" ;;
esac

# Users and a group of the test's own, removed at the end; the receiver runs as RECV_USER.
if [ "$MODE" = shared-group ] || [ "$MODE" = sticky ]; then
  TEAM=vdt$$ RECV_USER=vdr$$ OTHER_USER=vdo$$
  groupadd "$TEAM" || fail "no group $TEAM"
  on_exit "groupdel '$TEAM'"
  useradd -M -U -G "$TEAM" -s /usr/sbin/nologin "$RECV_USER" || fail "no user $RECV_USER"
  on_exit "userdel '$RECV_USER'"
  useradd -M -U -s /usr/sbin/nologin "$OTHER_USER" || fail "no user $OTHER_USER"
  on_exit "userdel '$OTHER_USER'"
  # The receiver reaches its folders, its home and the program.
  chmod 0711 "$E2E_TMP"
  mkdir -p "$E2E_TMP/home-receiver"
  chown "$RECV_USER:" "$E2E_TMP/home-receiver"
  setpriv --reuid="$RECV_USER" --regid="$RECV_USER" --init-groups test -x "$(readlink -f "$VELMORA")" ||
    fail "the program cannot be run by another user where it lies: $(readlink -f "$VELMORA")"
fi
case "$MODE" in
  shared-group)
    chown "root:$TEAM" "$INBOX" && chmod 0775 "$INBOX"
    head -c $OLD_SIZE /dev/urandom >"$INBOX/$NAME"
    chown "$OTHER_USER:$TEAM" "$INBOX/$NAME" && chmod 0664 "$INBOX/$NAME"
    ;;
  sticky)
    chmod 1777 "$INBOX"
    head -c $OLD_SIZE /dev/urandom >"$INBOX/$NAME"
    chown "$OTHER_USER:$OTHER_USER" "$INBOX/$NAME" && chmod 0666 "$INBOX/$NAME"
    ;;
esac
[ -e "$INBOX/$NAME" ] && cp -p "$INBOX/$NAME" "$E2E_TMP/old"

start_code_sender "$SEND_D" "$SENT"
sdlg=$SEND_DIALOG

case "$MODE" in
  sync-new | sync-replaced)
    command -v strace >/dev/null || fail "no strace (scripts/install-deps.sh installs it)"
    E2E_APP_PREFIX+=(strace -f -y -qq -o "$E2E_TMP/calls.txt"
      -e trace=fsync,fdatasync,linkat,link,rename,renameat,renameat2)
    ;;
  slow-sync | slower-sync)
    E2E_APP_PREFIX+=(env LD_PRELOAD="$SLOW_SYNC" VELMORA_SLOW_SYNC_DIR="$INBOX"
      VELMORA_SLOW_SYNC_SECONDS=$SLOW_SYNC_SECONDS)
    ;;
  shared-group | sticky)
    E2E_APP_PREFIX+=(setpriv --reuid="$RECV_USER" --regid="$RECV_USER" --init-groups)
    ;;
esac
start_app "$RECV_D" receiver -url "velmora://$SEND_CODE/"
RECEIVER=$APP_PID
save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on the receiving side"
rdlg=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 5) || fail "no progress dialog on the receiving side"
sleep 0.5 # the dialog draws its file list

# Both titles end in success, the receiver's within $2 seconds of the sender's, and file $1 is
# the one offered.
expect_success() {
  wait_title "$SEND_D" "$sdlg" "^Velmora: File $NAME successfully sent" $TRANSFER_LIMIT ||
    fail "sender shows '$(window_name "$SEND_D" "$sdlg")'"
  wait_title "$RECV_D" "$rdlg" "successfully received" "$2" || fail "receiver shows '$(window_name "$RECV_D" "$rdlg")'"
  cmp -s "$1" "$E2E_TMP/original" || fail "the saved file is not the offered one"
}

# The first line of the system call record that matches the pattern $1; 0 when none does.
call_line() {
  grep -nE "$1" "$E2E_TMP/calls.txt" | grep -v ' = -1 ' | head -n 1 | cut -d: -f1 | grep . || echo 0
}

case "$MODE" in
killed)
  save_as "$save" "$INBOX/$NAME"
  poll 30 title_matches "$SEND_D" "$sdlg" '\(([1-9]|[1-9][0-9])%\)$' || fail "no progress on the sending side"
  [ -z "$(listing "$INBOX")" ] || fail "while the bytes flow, the inbox shows: $(listing "$INBOX")"
  kill -KILL "$RECEIVER"
  wait_exit "$RECEIVER" 10 || fail "the receiver did not end on SIGKILL"
  [ -z "$(listing "$INBOX")" ] || fail "left in the inbox: $(listing "$INBOX")"
  echo PASS
  exit 0
  ;;

sync-new | sync-replaced)
  if [ "$MODE" = sync-new ]; then save_as "$save" "$INBOX/$NAME"; else save_as "$save" "$INBOX/$NAME" replace; fi
  expect_success "$INBOX/$NAME" 20
  end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver Close
  inbox_re=${INBOX//./\\.}
  data=$(call_line "^[0-9]+ +f(data)?sync\([0-9]+<$inbox_re/")
  named=$(call_line "^[0-9]+ +(linkat|link|rename|renameat|renameat2)\(.*[/\"]$NAME\"[,)]")
  folder=$(grep -nE "^[0-9]+ +fsync\([0-9]+<$inbox_re>\)" "$E2E_TMP/calls.txt" | grep -v ' = -1 ' |
    awk -F: -v after="$named" '$1 > after {print $1; exit}')
  echo "data synced at line $data, named at line $named, folder synced at line ${folder:-none}"
  grep -nE "<$inbox_re|$NAME" "$E2E_TMP/calls.txt" >&2
  [ "$named" -gt 0 ] || fail "the file never got its name"
  [ "$data" -gt 0 ] && [ "$data" -lt "$named" ] || fail "the bytes were not synced before the file got its name"
  [ -n "$folder" ] || fail "the folder was not synced after the file got its name"
  end_by_button "$SEND_D" "$sdlg" "$SENDER" sender Close
  echo PASS
  exit 0
  ;;

slow-sync | slower-sync)
  save_as "$save" "$INBOX/$NAME" replace
  # The sync only starts once the last byte is in: the receiver succeeds later than the sender.
  expect_success "$INBOX/$NAME" $((SLOW_SYNC_SECONDS + 60))
  grep -q "slow_sync: f.*sync of $INBOX/" "$E2E_TMP/receiver.log" || fail "the receiver's sync was not slowed"
  [ "$(listing "$INBOX")" = "$NAME " ] || fail "in the inbox: $(listing "$INBOX")"
  finish=Close
  ;;

shared-group)
  save_as "$save" "$INBOX/$NAME" replace
  expect_success "$INBOX/$NAME" 20
  got=$(stat -c '%U %G %a' "$INBOX/$NAME")
  echo "the replaced file: $got (was $(stat -c '%U %G %a' "$E2E_TMP/old"))"
  [ "$got" = "$RECV_USER $TEAM 664" ] || fail "the replaced file is '$got', not '$RECV_USER $TEAM 664'"
  [ "$(listing "$INBOX")" = "$NAME " ] || fail "in the inbox: $(listing "$INBOX")"
  finish=Close
  ;;

sticky)
  save_as "$save" "$INBOX/$NAME" replace
  ebox=$(wait_window "$RECV_D" "^Velmora: Error$" 20) || fail "no error box on the receiving side"
  shoot "$RECV_D" "$ebox" "$E2E_TMP/error-box.png"
  shows_text "$E2E_TMP/error-box.png" "$OPEN_WRITE_TEXT" || fail "error box text: $(screen_text "$E2E_TMP/error-box.png")"
  grep -q "The folder .* does not let this user replace $NAME" "$E2E_TMP/receiver.log" ||
    fail "the receiver's log does not say that the folder refuses"
  send_keys "$RECV_D" "$ebox" Return
  again=$(wait_window "$RECV_D" "^Velmora: Save file$" 20) || fail "no second save dialog"
  sleep 0.5
  no_window "$SEND_D" "^Velmora: Error$" || fail "the sender shows an error"
  save_as "$again" "$INBOX/mine.bin"
  expect_success "$INBOX/mine.bin" 20
  cmp -s "$INBOX/$NAME" "$E2E_TMP/old" || fail "the other user's file changed"
  [ "$(listing "$INBOX")" = "mine.bin $NAME " ] || fail "in the inbox: $(listing "$INBOX")"
  finish=Close
  ;;

*) fail "unknown mode $MODE" ;;
esac

end_by_button "$SEND_D" "$sdlg" "$SENDER" sender $finish
end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver $finish
echo PASS
