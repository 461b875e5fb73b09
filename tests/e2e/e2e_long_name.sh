#!/usr/bin/env bash
# A file whose name takes 246 bytes (255 is the limit of the file systems)
# between the two real programs, each on an X server of its own with a
# screen of 1280x900, meeting through the real master server in a network
# namespace of this test's own. Every window both programs show, in every
# state met (boxes, save dialog, the question whether to replace, progress
# dialogs waiting, under way, finished or failed), stays on that screen,
# and the finished titles and texts still say how the transfer ended, with
# the name shortened in its middle.
#
#   e2e_long_name.sh VELMORA MASTER MODE [SHOT_DIR]
#
# MODE: "ascii"   an ASCII name, sent by link; the receiver's folder holds a
#                 file of that name, which it replaces
#       "utf8"    a name with characters of two and three bytes at the
#                 place where it is shortened, sent by code
#       "cancel"  an ASCII name; the receiver cancels midway and the sender
#                 shows its error
# SHOT_DIR: where to keep pictures of the finished dialogs (optional).
set -u
VELMORA=$1 MASTER=$2 MODE=$3 SHOT_DIR=${4:-}
export LC_ALL=C.UTF-8 # names are counted in characters
readonly SCREEN_W=1280 SCREEN_H=900
GUI_SCREEN=${SCREEN_W}x$SCREEN_H
source "$(dirname "$0")/e2e_session.sh"
e2e_private_network

readonly NAME_BYTES=246
readonly TEXT_LIMIT=255        # characters of a title
readonly MEETING_LIMIT=30      # seconds until the save dialog shows
readonly TRANSFER_LIMIT=120    # seconds for the bytes to flow
readonly SHAPED_RATE=16mbit    # a few seconds of progress reports
readonly SAMPLE_GAP=0.25       # seconds between two looks at all windows
readonly ELLIPSIS="…"

# Pads $1 with ASCII to the left of $2 until the whole takes NAME_BYTES bytes.
padded_name() {
  local head=$1 tail=$2 fill=0123456789abcdefghijklmnopqrstuvwxyz name
  name=$head$tail
  while [ "$(printf '%s' "$name" | wc -c)" -lt $NAME_BYTES ]; do
    head+=${fill:$((${#head} % ${#fill})):1}
    name=$head$tail
  done
  printf '%s' "$name"
}

case "$MODE" in
ascii | cancel) NAME=$(padded_name "Quarterly-report-" "-final.bin") ;;
utf8)
  # The characters of several bytes sit in the middle, where the name is cut.
  NAME=$(padded_name "Grüße-Bericht-$(printf 'x%.0s' {1..95})äöü€жЖäöü€жЖ" "$(printf 'y%.0s' {1..100})-Ende.bin")
  ;;
*) fail "unknown mode $MODE" ;;
esac
[ "$(printf '%s' "$NAME" | wc -c)" = $NAME_BYTES ] || fail "the name takes $(printf '%s' "$NAME" | wc -c) bytes"
echo "name of $NAME_BYTES bytes, ${#NAME} characters: $NAME"
readonly NAME SENT="$E2E_TMP/sent/$NAME"
readonly RECEIVED="$E2E_TMP/home-receiver/$NAME" # the receiver's save dialog opens in its own folder

start_display SEND_D
start_display RECV_D
e2e_shape_loopback $SHAPED_RATE
start_master 127.0.0.1
mkdir -p "$E2E_TMP/sent" "$E2E_TMP/home-receiver"
case "$MODE" in
  cancel) head -c 30000000 /dev/urandom >"$SENT" ;;
  *) head -c 12000000 /dev/urandom >"$SENT" ;;
esac
[ "$MODE" = ascii ] && head -c 1000 /dev/urandom >"$RECEIVED"

# Every visible top-level window of both displays, looked at again and again
# while the test runs, one line each: "display id x y width height"; and the
# progress dialogs' titles: "display title TITLE". Two commands a display
# each time, so that looking costs the busy machine little.
readonly SEEN="$E2E_TMP/windows.seen"
look_at_windows() {
  local d
  for d in "$SEND_D" "$RECV_D"; do
    DISPLAY=$d xdotool search --onlyvisible --maxdepth 1 --name '' getwindowgeometry --shell %@ 2>/dev/null |
      awk -v d="$d" -F= '/^WINDOW=/ {id = $2} /^X=/ {x = $2} /^Y=/ {y = $2} /^WIDTH=/ {w = $2}
                         /^HEIGHT=/ {print d, id, x, y, w, $2}'
    DISPLAY=$d xdotool search --onlyvisible --maxdepth 1 --name '' getwindowname %@ 2>/dev/null |
      grep -E '^Velmora: (Sending|Receiving) file ' | sed "s/^/$d title /"
  done
}
window_geometry() { # display id -> "X Y WIDTH HEIGHT"
  DISPLAY=$1 xdotool getwindowgeometry --shell "$2" 2>/dev/null |
    awk -F= '/^X=/ {x = $2} /^Y=/ {y = $2} /^WIDTH=/ {w = $2} /^HEIGHT=/ {h = $2} END {print x, y, w, h}'
}
( while :; do look_at_windows >>"$SEEN"; sleep $SAMPLE_GAP; done ) &
GUI_PIDS+=($!)
ROOTS=" $(for d in "$SEND_D" "$RECV_D"; do DISPLAY=$d xdotool search --maxdepth 0 --name ''; done | tr '\n' ' ')"

windows_seen() { # -> "display id x y width height", the root windows apart
  awk -v roots="$ROOTS" '$2 != "title" && NF == 6 && index(roots, " " $2 " ") == 0' "$SEEN"
}
# The windows seen outside the screen (the toolkit's hidden 1x1 windows apart).
off_screen() {
  windows_seen | awk -v W=$SCREEN_W -v H=$SCREEN_H \
    '!($5 <= 1 && $6 <= 1) && ($3 < 0 || $4 < 0 || $3 + $5 > W || $4 + $6 > H)' | sort -u -k2,2
}

# Window $2 on display $1 (called $3) lies on the screen now; a picture of it
# is kept beside the logs when it does not.
on_screen() {
  local x y w h
  read -r x y w h <<<"$(window_geometry "$1" "$2")"
  echo "$3: ${w}x$h at $x,$y"
  if [ -z "$h" ] || [ "$x" -lt 0 ] || [ "$y" -lt 0 ] || [ $((x + w)) -gt $SCREEN_W ] || [ $((y + h)) -gt $SCREEN_H ]; then
    shoot "$1" "$2" "$E2E_TMP/off-screen.png"
    keep "$E2E_TMP/off-screen.png" "off-screen-$MODE.png"
    fail "$3 is ${w}x$h at $x,$y: not on a screen of ${SCREEN_W}x$SCREEN_H"
  fi
}

# Title $1 is "$2" + the name shortened in its middle + "$3": within the limit
# (less $4 characters that follow it), a head and a tail of the name around
# the ellipsis.
shortened_title() {
  local title=$1 before=$2 after=$3 more=${4:-0} inner head tail
  [ $((${#title} + more)) -le $TEXT_LIMIT ] || { echo "$((${#title} + more)) characters"; return 1; }
  [[ "$title" == "$before"*"$after" ]] || { echo "not '$before...$after'"; return 1; }
  inner=${title#"$before"}
  inner=${inner%"$after"}
  [[ "$inner" == *"$ELLIPSIS"* ]] || { echo "no ellipsis in the name"; return 1; }
  head=${inner%%"$ELLIPSIS"*}
  tail=${inner#*"$ELLIPSIS"}
  [ ${#head} -gt 0 ] && [ ${#tail} -gt 0 ] && [[ "$NAME" == "$head"* ]] && [[ "$NAME" == *"$tail" ]] ||
    { echo "'$head' and '$tail' are not the name's head and tail"; return 1; }
}

# The sender: a link (or with "utf8" a code) goes to the clipboard, and a box says so.
if [ "$MODE" = utf8 ]; then
  start_app "$SEND_D" sender -file "$SENT" -sendcode
else
  start_app "$SEND_D" sender -file "$SENT"
fi
SENDER=$APP_PID
box=$(wait_window "$SEND_D" "^Velmora: Send a file$") || fail "no box on the sending side"
code=$(clipboard "$SEND_D") || fail "nothing on the sender's clipboard"
[[ "$code" =~ ([0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}-[0-9A-Z]{3}) ]] || fail "no code in '$code'"
code=${BASH_REMATCH[1]}
on_screen "$SEND_D" "$box" "the sender's box"
send_keys "$SEND_D" "$box" Return
sdlg=$(wait_window "$SEND_D" "^Velmora: Send a file$" 10 "$box") || fail "no progress dialog on the sending side"

# The receiver: the code typed, or the link's code as a "url" value.
if [ "$MODE" = utf8 ]; then
  start_code_receiver "$RECV_D" "$code"
  rdlg=$RECV_DIALOG
  save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on the receiving side"
else
  start_app "$RECV_D" receiver -url "velmora://$code/"
  RECEIVER=$APP_PID
  save=$(wait_window "$RECV_D" "^Velmora: Save file$" $MEETING_LIMIT) || fail "no save dialog on the receiving side"
  rdlg=$(wait_window "$RECV_D" "^Velmora: Receive a file$" 5) || fail "no progress dialog on the receiving side"
fi
sleep 0.5 # the dialog draws its file list
on_screen "$RECV_D" "$save" "the save dialog"
on_screen "$SEND_D" "$sdlg" "the sender's waiting dialog"

# The proposed name is taken as it stands, in the folder the dialog shows.
send_keys "$RECV_D" "$save" Return
if [ "$MODE" = ascii ]; then
  question=$(poll 20 replace_question_id "$RECV_D") || fail "no question whether to replace the file"
  sleep 0.5
  shoot "$RECV_D" "$question" "$E2E_TMP/replace-question.png"
  keep "$E2E_TMP/replace-question.png" replace-question.png
  on_screen "$RECV_D" "$question" "the question whether to replace"
  send_keys "$RECV_D" "$question" Return
fi
poll 10 no_window "$RECV_D" "^Velmora: Save file$" || fail "the save dialog stayed open"

# Under way: both titles name the file, shortened, and end in the percentage
# (the looks at the windows kept each title seen).
progress_titles() { # display verb
  awk -v d="$1" '$1 == d && $2 == "title" {$1 = $2 = ""; sub(/^ +/, ""); print}' "$SEEN" |
    grep "^Velmora: $2 file " | sort -u
}
check_progress_titles() { # side display verb
  local title why n=0
  while IFS= read -r title; do
    why=$(shortened_title "$title" "Velmora: $3 file " " ${title##* }") || fail "the $1's title '$title': $why"
    [[ "$title" =~ \([0-9]+%\)$ ]] || fail "the $1's title '$title' does not end in the percentage"
    n=$((n + 1))
  done < <(progress_titles "$2" "$3")
  [ $n -gt 0 ] || fail "no title under way seen on the $1's side"
  echo "the $1's titles under way: $n, such as $(progress_titles "$2" "$3" | head -n 1)"
}
poll 30 title_matches "$SEND_D" "$sdlg" '^Velmora: (Sending file|File) ' || fail "no progress on the sending side: '$(window_name "$SEND_D" "$sdlg")'"

if [ "$MODE" = cancel ]; then
  poll 30 title_matches "$RECV_D" "$rdlg" '^Velmora: Receiving file ' || fail "no progress on the receiving side: '$(window_name "$RECV_D" "$rdlg")'"
  sleep 1
  on_screen "$RECV_D" "$rdlg" "the receiver's dialog under way"
  on_screen "$SEND_D" "$sdlg" "the sender's dialog under way"
  click_dialog_button "$RECV_D" "$rdlg"
  ebox=$(wait_window "$SEND_D" "^Velmora: Error$" 30) || fail "no error box on the sending side"
  sleep 0.5
  on_screen "$SEND_D" "$ebox" "the sender's error box"
  wait_exit "$RECEIVER" 10 || fail "the receiver did not end after Cancel"
  send_keys "$SEND_D" "$ebox" Return
  sleep 1
  on_screen "$SEND_D" "$sdlg" "the sender's dialog after the error"
  shoot "$SEND_D" "$sdlg" "$E2E_TMP/error.png"
  keep "$E2E_TMP/error.png" error.png
  shows_text "$E2E_TMP/error.png" "ERROR:" || fail "the sender's dialog shows no error: $(screen_text "$E2E_TMP/error.png")"
  end_by_button "$SEND_D" "$sdlg" "$SENDER" sender Cancel
else
  # Finished: the titles and texts end in the outcome, the name shortened in its middle.
  wait_title "$SEND_D" "$sdlg" "^Velmora: File " $TRANSFER_LIMIT || fail "sender shows '$(window_name "$SEND_D" "$sdlg")'"
  wait_title "$RECV_D" "$rdlg" "^Velmora: File " 20 || fail "receiver shows '$(window_name "$RECV_D" "$rdlg")'"
  cmp -s "$RECEIVED" "$SENT" || fail "the saved file is not the one sent"
  sleep 0.5
  for side in sender receiver; do
    if [ $side = sender ]; then d=$SEND_D id=$sdlg verb=sent; else d=$RECV_D id=$rdlg verb=received; fi
    on_screen "$d" "$id" "the $side's finished dialog"
    # The title ends in a line break of its own, which $(...) drops.
    [ "$(window_name "$d" "$id" | tail -c 1 | od -An -c | tr -d ' ')" = '\n' ] || fail "the $side's title has no line break"
    title=$(window_name "$d" "$id")
    why=$(shortened_title "$title" "Velmora: File " " successfully $verb" 1) || fail "the $side's title '$title': $why"
    echo "the $side's finished title: $title"
    shoot "$d" "$id" "$E2E_TMP/finished-$side.png"
    keep "$E2E_TMP/finished-$side.png" "finished-$side.png"
    # OCR reads letters and digits only: the name's ends and the outcome.
    case "$MODE" in
      ascii) ends=("File Quarterly-report-hij" "final.bin successfully $verb") ;;
      utf8) ends=("Bericht-xxx" "Ende.bin successfully $verb") ;;
    esac
    shown=$(screen_text "$E2E_TMP/finished-$side.png")
    for want in "${ends[@]}"; do
      want=$(printf '%s' "$want" | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9')
      [[ "$shown" == *"$want"* ]] || fail "the $side's text does not show '$want': $shown"
    done
  done
  end_by_button "$SEND_D" "$sdlg" "$SENDER" sender Close
  end_by_button "$RECV_D" "$rdlg" "$RECEIVER" receiver Close
fi

check_progress_titles sender "$SEND_D" Sending
check_progress_titles receiver "$RECV_D" Receiving

# Every window seen meanwhile lay on the screen.
outside=$(off_screen)
[ -z "$outside" ] || fail "windows beyond the screen of ${SCREEN_W}x$SCREEN_H (display id x y w h name):"$'\n'"$outside"
echo "$(windows_seen | wc -l) looks at windows, all on the screen; the widest: $(windows_seen | awk '{print $5}' | sort -n | tail -n 1) px"
echo PASS
