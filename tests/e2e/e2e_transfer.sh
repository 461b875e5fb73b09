#!/usr/bin/env bash
# Two real programs on one machine, each on an X server of its own, meet
# through the real master server on 127.0.0.1:22999 (in a network namespace
# of this test's own) and are driven as a person would: the sender's link
# box, the receiver's save dialog, the finished dialogs and their Close
# buttons.
#
#   e2e_transfer.sh VELMORA MASTER MODE [SHOT_DIR]
#
# MODE: "size=N"      send a file of N random bytes; the receiver saves it
#                     under a typed path; the copies match
#       "deny"        the receiver cancels the save dialog
#       "shaped"      30 MB over a loopback shaped to 16 mbit/s; the receiver
#                     waits in its save dialog first; the time rows of both
#                     dialogs are read and compared with the real end
# SHOT_DIR: where to keep pictures of the dialogs (optional).
set -u
VELMORA=$1 MASTER=$2 MODE=$3 SHOT_DIR=${4:-}
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly NAME=payload.bin
readonly MEETING_LIMIT=30     # seconds until the save dialog shows
readonly TRANSFER_LIMIT=240   # seconds for the bytes to flow
readonly RECEIVED_DIR="$E2E_TMP/inbox"
readonly PROGRESS_SHOT_PERCENT=5 # the first report comes right after the acceptance
readonly SHAPED_RATE=16mbit
readonly SAVE_DIALOG_WAIT=6      # seconds the receiver spends choosing where to save
readonly DATA_BEFORE_READING=5   # seconds of data before the time rows are read
readonly READING_GAP=3           # seconds between the two readings
readonly ESTIMATE_TOLERANCE=0.25 # of the remaining time at the measured rate, plus one second of rounding
readonly RATE_WINDOW_S=10        # the current rate: over this much of the latest data
readonly DIALOG_REFRESH_MS=1000  # a dialog shows what it computed at most this long before
readonly FINISHED_GAP=2          # seconds between two pictures of a finished dialog
readonly FINISHED_DRAW_LIMIT=30  # seconds for a finished dialog to be drawn as such

# The code as the program cuts it out of a "url" value: from the second
# character after the first "/" up to the last "/" behind that point.
cut_code() {
  local v=$1 r
  [[ "$v" == */* ]] || { echo "$v"; return; }
  r=${v#*/}
  r=${r:1}
  [[ "$r" == */* ]] && r=${r%/*}
  echo "$r"
}

# Every tenth of a second, the bytes of the file the receiver writes as
# "MILLISECONDS BYTES" lines in $1, until the whole file has arrived or the
# transfer's limit has passed. Until it is whole the file may have no name
# in the folder: it is found among the receiver's open files.
sample_arrival() {
  local out=$1 i fd= size
  for ((i = 0; i < TRANSFER_LIMIT * 10; i++)); do
    size=
    if [ -f "$RECEIVED_DIR/$NAME" ]; then
      size=$(stat -c %s "$RECEIVED_DIR/$NAME" 2>/dev/null)
    else
      [ -n "$fd" ] || fd=$(find "/proc/$RECEIVER/fd" -lname "$RECEIVED_DIR/*" 2>/dev/null | head -n 1)
      [ -z "$fd" ] || size=$(stat -L -c %s "$fd" 2>/dev/null) || fd=
    fi
    [ -n "$size" ] && echo "$(now_ms) $size" >>"$out"
    [ -f "$RECEIVED_DIR/$NAME" ] && [ "$size" = "$SIZE" ] && return 0
    sleep 0.1
  done
}

# Checks the remaining time $2 (seconds, rounded) that a dialog showed in a
# picture taken between the moments $3 and $4 (milliseconds) against the
# arrival samples $1: the bytes still to come at the rate of the last
# RATE_WINDOW_S seconds of data (or of all of it, when less has flowed), as
# at any moment from one refresh of the dialog before the picture to its end.
# Prints "agrees: ..." or "disagrees: ..." with the figures.
remaining_at_measured_rate() {
  awk -v r="$2" -v a="$3" -v b="$4" -v size="$SIZE" -v window=$((RATE_WINDOW_S * 1000)) \
    -v refresh=$DIALOG_REFRESH_MS -v f=$ESTIMATE_TOLERANCE '
    function bytes(t,   i) { # arrived by the moment t, between two samples by their line
      if (t <= ms[1]) return 0
      for (i = 2; i <= n; i++)
        if (ms[i] >= t) return by[i - 1] + (by[i] - by[i - 1]) * (t - ms[i - 1]) / (ms[i] - ms[i - 1])
      return by[n]
    }
    function expected(t,   w, rate) { # seconds left at the moment t, or -1 when no rate is known yet
      w = t - first
      if (w > window) w = window
      if (w < refresh) return -1
      rate = (bytes(t) - bytes(t - w)) / w
      return rate > 0 ? (size - bytes(t)) / rate / 1000 : -1
    }
    { n++; ms[n] = $1; by[n] = $2; if (first == "" && $2 > 0) first = $1 }
    END {
      if (first == "") { print "disagrees: no bytes arrived"; exit 1 }
      hi = expected(a - refresh); lo = expected(b)
      if (hi < 0 || lo < 0) { print "disagrees: no rate known at the picture"; exit 1 }
      slack = f * hi + 1
      printf "%s: %.0f kB left at %.0f kB/s, %.1f-%.1f s at that rate\n",
        (r >= lo - slack && r <= hi + slack) ? "agrees" : "disagrees",
        (size - bytes(b)) / 1000, (bytes(b) - bytes(b - (b - first > window ? window : b - first))) / (b - first > window ? window : b - first), lo, hi
      exit !(r >= lo - slack && r <= hi + slack)
    }' "$1"
}

case "$MODE" in
  size=*) SIZE=${MODE#size=} ;;
  deny) SIZE=65536 ;;
  shaped) SIZE=30000000 ;;
  *) fail "unknown mode $MODE" ;;
esac

start_display SEND_D
start_display RECV_D
[ "$MODE" = shaped ] && e2e_shape_loopback $SHAPED_RATE
start_master 127.0.0.1

head -c "$SIZE" /dev/urandom >"$E2E_TMP/$NAME"
mkdir "$RECEIVED_DIR"

# Sender: the link goes to the clipboard and a box says so.
start_app "$SEND_D" sender -file "$E2E_TMP/$NAME"
SENDER=$APP_PID
box=$(wait_window "$SEND_D" "^Velmora: Send a file$") || fail "no link box on the sending side"
link=$(clipboard "$SEND_D") || fail "nothing on the sender's clipboard"
[[ "$link" =~ /r/\?sid=([0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3})\&file=$NAME\&$ ]] \
  || fail "unexpected link: $link"
code=${BASH_REMATCH[1]}
shoot "$SEND_D" "$box" "$E2E_TMP/link-box.png"
keep "$E2E_TMP/link-box.png" link-box.png
send_keys "$SEND_D" "$box" Return
sdlg=$(wait_window "$SEND_D" "^Velmora: Send a file$" 10 "$box") || fail "no progress dialog on the sending side"

# The link as a whole does not cut to the code (its host part holds the
# first "/"); a value of the form scheme://CODE/ does.
url_value=$link
if [ "$(cut_code "$link")" != "$code" ]; then
  url_value="velmora://$code/"
  echo "note: the link cuts to '$(cut_code "$link")', so the receiver gets $url_value"
fi

# Receiver: meets the sender and is asked where to save the offered file.
start_app "$RECV_D" receiver -url "$url_value"
RECEIVER=$APP_PID
save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on the receiving side"
rdlg=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 5) || fail "no progress dialog on the receiving side"
sleep 0.5 # the dialog draws its file list
shoot "$RECV_D" "$save" "$E2E_TMP/save-dialog.png"
keep "$E2E_TMP/save-dialog.png" save-dialog.png

# Pictures of both progress dialogs end in the finished or stopped state.
finish_both() {
  local what=$1
  end_by_button "$SEND_D" "$sdlg" "$SENDER" sender "$what"
  end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver "$what"
}

case "$MODE" in
size=*)
  target="$RECEIVED_DIR/$NAME"
  save_to "$RECV_D" "$save" "$target"

  # A picture of the transfer under way, when it lasts long enough for one.
  sent_title="Velmora: File $NAME successfully sent"
  received_title="Velmora: File $NAME successfully received"
  for ((i = 0; i < TRANSFER_LIMIT * 10; i++)); do
    title=$(window_name "$SEND_D" "$sdlg")
    [ "$title" = "$sent_title" ] && break
    if [[ "$title" =~ \(([0-9]+)%\)$ ]] && [ "${BASH_REMATCH[1]}" -ge $PROGRESS_SHOT_PERCENT ]; then
      shoot "$SEND_D" "$sdlg" "$E2E_TMP/progress.png"
      keep "$E2E_TMP/progress.png" progress.png
      break
    fi
    sleep 0.1
  done


  wait_title "$SEND_D" "$sdlg" "^$sent_title$" $TRANSFER_LIMIT || fail "sender shows '$(window_name "$SEND_D" "$sdlg")'"
  wait_title "$RECV_D" "$rdlg" "^$received_title$" 20 || fail "receiver shows '$(window_name "$RECV_D" "$rdlg")'"
  # The titles end in a line break of their own.
  [ "$(window_name "$SEND_D" "$sdlg" | od -An -c | tr -d ' \n' | tail -c 4)" = '\n\n' ] || fail "sent title has no line break"

  expect_finished_picture "$SEND_D" "$sdlg" "File $NAME successfully sent" $FINISHED_DRAW_LIMIT \
    "$E2E_TMP/finished-sent.png"
  expect_finished_picture "$RECV_D" "$rdlg" "File $NAME successfully received" $FINISHED_DRAW_LIMIT \
    "$E2E_TMP/finished-received.png"
  keep "$E2E_TMP/finished-sent.png" finished-sent.png
  keep "$E2E_TMP/finished-received.png" finished-received.png

  [ -f "$target" ] || fail "nothing saved at $target"
  [ "$(sha "$target")" = "$(sha "$E2E_TMP/$NAME")" ] || fail "the saved file differs from the sent one"
  # The finished dialogs wait for the user; the timer does not end them.
  sleep 1.5
  kill -0 "$SENDER" && kill -0 "$RECEIVER" || fail "a finished dialog ended without Close"
  finish_both Close
  echo "sent $SIZE bytes, sha256 $(sha "$target")"
  ;;

shaped)
  # The receiver takes its time in the save dialog, as a person does: the
  # sender's elapsed time counts on while nothing flows, and nothing is
  # estimated yet.
  shoot "$SEND_D" "$sdlg" "$E2E_TMP/waiting-1.png"
  sleep $SAVE_DIALOG_WAIT
  shoot "$SEND_D" "$sdlg" "$E2E_TMP/waiting-2.png"
  keep "$E2E_TMP/waiting-2.png" waiting.png
  target="$RECEIVED_DIR/$NAME"
  save_to "$RECV_D" "$save" "$target"

  # What has arrived, sampled from the receiver's growing file as the bytes
  # flow: the rate measured in this run, which a busy machine can slow at any
  # moment, and against which the dialogs' time rows are checked.
  sample_arrival "$E2E_TMP/arrival.txt" &
  GUI_PIDS+=($!)

  # Data flows once the sender's title shows a percentage.
  poll 30 title_matches "$SEND_D" "$sdlg" '\([0-9]+%\)$' || fail "no progress on the sending side"
  sleep $DATA_BEFORE_READING
  for k in 1 2; do
    shoot_reading "$SEND_D" "$sdlg" "$E2E_TMP/sender-$k"
    shoot_reading "$RECV_D" "$rdlg" "$E2E_TMP/receiver-$k"
    [ $k = 2 ] || sleep $READING_GAP
  done

  wait_title "$SEND_D" "$sdlg" "^Velmora: File $NAME successfully sent" $TRANSFER_LIMIT ||
    fail "sender shows '$(window_name "$SEND_D" "$sdlg")'"
  wait_title "$RECV_D" "$rdlg" "^Velmora: File $NAME successfully received" 20 ||
    fail "receiver shows '$(window_name "$RECV_D" "$rdlg")'"
  [ "$(sha "$target")" = "$(sha "$E2E_TMP/$NAME")" ] || fail "the saved file differs from the sent one"
  expect_finished_picture "$SEND_D" "$sdlg" "File $NAME successfully sent" $FINISHED_DRAW_LIMIT "$E2E_TMP/finished-1.png"
  sleep $FINISHED_GAP
  shoot "$SEND_D" "$sdlg" "$E2E_TMP/finished-2.png"

  # While the receiver chose: elapsed counts, the estimates are unknown.
  w1=$(time_row "$E2E_TMP/waiting-1.png" elapsed) || fail "no elapsed time while waiting: $(screen_text "$E2E_TMP/waiting-1.png")"
  w2=$(time_row "$E2E_TMP/waiting-2.png" elapsed) || fail "no elapsed time while waiting: $(screen_text "$E2E_TMP/waiting-2.png")"
  echo "waiting: elapsed $w1 s, then $w2 s"
  [ $((w2 - w1)) -ge $((SAVE_DIALOG_WAIT - 1)) ] || fail "elapsed time stood still while waiting ($w1 s, then $w2 s)"
  for row in estimated remaining; do
    [ "$(time_row "$E2E_TMP/waiting-2.png" $row)" = unknown ] || fail "$row time while waiting: $(screen_text "$E2E_TMP/waiting-2.png")"
  done

  # After some seconds of data: estimated = elapsed + remaining, and the
  # remaining time is what the bytes still to come take at the rate they
  # arrived at over the seconds before the picture.
  for side in sender receiver; do
    for k in 1 2; do
      read -r shot before after < <(readable_shot "$E2E_TMP/$side-$k") ||
        fail "$side's time rows unread: $(screen_text "$E2E_TMP/$side-$k-0.png")"
      [ $side = sender ] && [ $k = 1 ] && keep "$shot" progress.png
      e=$(time_row "$shot" elapsed) && t=$(time_row "$shot" estimated) && r=$(time_row "$shot" remaining) ||
        fail "$side's time rows unread: $(screen_text "$shot")"
      [ "$r" != unknown ] && [ "$t" != unknown ] || fail "$side's estimate is unknown after $DATA_BEFORE_READING s of data"
      [ $((e + r - t)) -ge -1 ] && [ $((e + r - t)) -le 1 ] || fail "$side: estimated $t s is not elapsed $e s + remaining $r s"
      verdict=$(remaining_at_measured_rate "$E2E_TMP/arrival.txt" "$r" "$before" "$after") || true
      echo "$side, reading $k: elapsed $e s, estimated $t s, remaining $r s; $verdict"
      [[ "$verdict" == agrees* ]] || fail "$side: remaining $r s disagrees with the rate measured: $verdict"
    done
  done

  # The finished dialog keeps the final elapsed time.
  f1=$(time_row "$E2E_TMP/finished-1.png" elapsed) && f2=$(time_row "$E2E_TMP/finished-2.png" elapsed) ||
    fail "finished dialog's elapsed time unread: $(screen_text "$E2E_TMP/finished-2.png")"
  echo "finished: elapsed $f1 s, $FINISHED_GAP s later $f2 s"
  [ "$f1" = "$f2" ] || fail "the finished dialog's elapsed time runs on ($f1 s, then $f2 s)"
  [ "$(time_row "$E2E_TMP/finished-2.png" remaining)" = 0 ] || fail "remaining time of the finished dialog is not 0"
  finish_both Close
  ;;

deny)
  send_keys "$RECV_D" "$save" Escape
  wait_text "$RECV_D" "$rdlg" "File was denied" 10 || fail "receiver does not show the refusal"
  cp "$E2E_TMP/last-$rdlg.png" "$E2E_TMP/denied-received.png"
  wait_text "$SEND_D" "$sdlg" "File was denied by other client" 10 || fail "sender does not show the refusal"
  cp "$E2E_TMP/last-$sdlg.png" "$E2E_TMP/denied-sent.png"
  keep "$E2E_TMP/denied-sent.png" denied-sent.png
  [ -z "$(ls -A "$RECEIVED_DIR")" ] || fail "a file was saved"
  finish_both Cancel
  ;;

esac
echo "PASS"
