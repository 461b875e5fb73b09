#!/usr/bin/env bash
# Installs what is missing, builds Velmora and starts it with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
if [ ! -x "$BUILD/velmora" ]; then
  echo "run: the program itself is not built yet; only the building blocks are" >&2
  exit 0
fi
exec "$BUILD/velmora" "$@"
