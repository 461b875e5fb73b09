#!/usr/bin/env bash
# When the libutp package cannot be downloaded, the build says why in npm's
# own words: here the registry is an address where nothing listens.
set -euo pipefail
cmake=$1 script=$2
readonly CLOSED_REGISTRY=http://127.0.0.1:1/ # tcpmux: nothing listens there
command -v npm >/dev/null || { echo "SKIP: no npm here"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A cache of npm's own, so that nothing comes from an earlier download.
if npm_config_registry=$CLOSED_REGISTRY npm_config_cache="$work/npm" npm_config_fetch_retries=0 \
  "$cmake" -DLIBUTP_CACHE="$work/deps" -P "$script" >"$work/out" 2>&1; then
  echo "the download from a closed registry succeeded"; exit 1
fi
tr -s " \n" "  " <"$work/out" >"$work/flat"
for want in "Could not download utp-native@2.5.3 with npm" "ECONNREFUSED" "127.0.0.1:1"; do
  grep -qF "$want" "$work/flat" || { echo "missing: $want"; cat "$work/out"; exit 1; }
done
echo "npm's reason shown"
