# The set-up shared by the lab tests: one NAT lab of the test's own with the
# real master server on its WAN, a work folder, and the clean-up of all of it.
# Source it from bash, then:
#
#   lab_open NATLAB LAB    exit 77 (skipped) when labs cannot be built here;
#                          otherwise a work folder in WORK and the clean-up at exit
#   lab_up [PERCENT]       build the lab, its names and addresses as NATLAB_*
#                          variables, and PERCENT% loss on each router when given
#   lab_start_master BIN   the master server in the WAN namespace, on
#                          NATLAB_MASTER:MASTER_PORT, logging to WORK/master.log
#   fail MESSAGE           print MESSAGE and every log in WORK, and exit 1; lines
#                          matching LAB_LOG_NOISE (a grep pattern, if set) are left out

readonly SKIP=77
readonly MASTER_PORT=22999
readonly STARTUP_TRIES=100 # of 0.1 s

LAB_NATLAB=
LAB=
WORK=
MASTER_PID=

lab_cleanup() {
  [ -n "$MASTER_PID" ] && kill "$MASTER_PID" 2>/dev/null && wait "$MASTER_PID" 2>/dev/null
  "$LAB_NATLAB" down "$LAB"
  rm -rf "$WORK"
}

lab_open() {
  LAB_NATLAB=$1 LAB=$2
  "$LAB_NATLAB" check || exit $SKIP
  WORK=$(mktemp -d)
  trap lab_cleanup EXIT
}

fail() {
  local f
  echo "FAILED: $*" >&2
  for f in "$WORK"/*.log; do
    echo "--- $f" >&2
    if [ -n "${LAB_LOG_NOISE:-}" ]; then grep -v "$LAB_LOG_NOISE" "$f" >&2; else cat "$f" >&2; fi
  done
  exit 1
}

lab_up() {
  local loss=${1:-}
  "$LAB_NATLAB" up "$LAB" || fail "lab did not come up"
  eval "$("$LAB_NATLAB" info "$LAB")"
  [ -z "$loss" ] || "$LAB_NATLAB" loss "$LAB" "$loss" || fail "loss not set"
}

lab_start_master() {
  local bin=$1 i
  ip netns exec "$NATLAB_NS_WAN" "$bin" --bind "$NATLAB_MASTER" --port $MASTER_PORT >"$WORK/master.log" 2>&1 &
  MASTER_PID=$!
  for ((i = 0; i < STARTUP_TRIES; i++)); do
    grep -q "listening on $NATLAB_MASTER:$MASTER_PORT" "$WORK/master.log" && return 0
    sleep 0.1
  done
  fail "master server did not start"
}
