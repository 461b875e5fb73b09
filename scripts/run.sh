#!/usr/bin/env bash
# Installs what is missing, builds the program and the master server (and
# nothing else), makes sure a master server answers on this machine's UDP
# port 22999 and starts the program with the arguments given, e.g.
#
#   bash scripts/run.sh -file PATH     # send PATH
#   bash scripts/run.sh -prompt        # receive: type the code
#
# The program looks for its master server at the built-in host (localhost
# unless built otherwise) on UDP port 22999. When nothing is bound to that
# port here, this script starts the project's master server in the
# background and leaves it running for the other side; it says so, and how
# to stop it. Its process id and log go in the build folder (BUILD_DIR,
# default build/), or in the folder MASTER_STATE_DIR names.
set -euo pipefail

readonly MASTER_PORT=22999
readonly MASTER_BIND=127.0.0.1
readonly MASTER_STARTUP_TRIES=300 # of 0.1 s: a busy machine can take seconds to start it

# The program runs in the folder the script was started from, so that a
# relative path given with -file means what the user meant.
CALLER_DIR=$PWD
cd "$(dirname "$0")/.."
ROOT=$PWD
# What building and running take; scripts/test.sh installs what the tests add.
bash scripts/install-deps.sh run
BUILD=${BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
# A new build folder is set up without the tests (which need googletest and
# more); one set up before keeps its setting.
tests_setting=()
[ -f "$BUILD/CMakeCache.txt" ] || tests_setting=(-DVELMORA_BUILD_TESTS=OFF)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests_setting[@]}" >/dev/null
# Only what this script runs, and what those two link; scripts/test.sh
# builds the tests, benchmarks and fuzz targets.
cmake --build "$BUILD" -j"$(nproc)" --target velmora velmora-master

PROGRAM="$BUILD/app/velmora"
MASTER="$BUILD/master/velmora-master"
MASTER_STATE=${MASTER_STATE_DIR:-$BUILD}
case "$MASTER_STATE" in /*) ;; *) MASTER_STATE="$ROOT/$MASTER_STATE" ;; esac
MASTER_LOG="$MASTER_STATE/velmora-master.log"
MASTER_PID_FILE="$MASTER_STATE/velmora-master.pid"

# A master server is taken to be there when anything has UDP port 22999
# bound: a lone announcement gets no answer from a master server, so asking
# over the network tells nothing.
port_bound() {
  [ -n "$(ss -Hlun "sport = :$MASTER_PORT" 2>/dev/null)" ]
}

if port_bound; then
  echo "run: UDP port $MASTER_PORT is in use here; taking it to be a master server already running"
else
  mkdir -p "$MASTER_STATE"
  setsid "$MASTER" --bind "$MASTER_BIND" --port "$MASTER_PORT" </dev/null >"$MASTER_LOG" 2>&1 &
  master_pid=$!
  echo "$master_pid" >"$MASTER_PID_FILE"
  for ((i = 0; i < MASTER_STARTUP_TRIES; i++)); do
    grep -q "listening on" "$MASTER_LOG" && break
    kill -0 "$master_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "listening on" "$MASTER_LOG"; then
    cat "$MASTER_LOG" >&2
    echo "run: the master server did not start" >&2
    exit 1
  fi
  echo "run: started the master server on $MASTER_BIND:$MASTER_PORT (process $master_pid, log $MASTER_LOG)."
  echo "run: it keeps running in the background for the other side; stop it with:"
  echo "       kill \$(cat $MASTER_PID_FILE)"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display: start this from a terminal of a desktop session" >&2
  exit 1
fi
# Under sudo the X server's key is the calling user's: take it from their home
# when the environment does not name it.
if [ -n "${SUDO_USER:-}" ] && [ -z "${XAUTHORITY:-}" ]; then
  user_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  [ -r "$user_home/.Xauthority" ] && export XAUTHORITY="$user_home/.Xauthority"
fi

cd "$CALLER_DIR"
exec "$PROGRAM" "$@"
