#!/usr/bin/env bash
# The libutp patches must apply as written: a patch whose first line of context no
# longer matches (which patch's default fuzz would pass over) must stop the build
# with a message that names that patch; the genuine patches must apply.
set -euo pipefail
cmake=$1 script=$2 source=$3 patches=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" -DLIBUTP_SOURCE="$source" -DLIBUTP_PATCHES="$patches" \
  -DLIBUTP_OUTPUT="$work/genuine/utp_internal.cpp" -P "$script" >/dev/null

mkdir "$work/patches"
cp "$patches"/*.patch "$work/patches/"
broken=$(cd "$work/patches" && ls | sort | tail -n 1)
# The line after the first hunk's header is context: change it.
awk '!done && prev ~ /^@@ / && /^ / { $0 = $0 " changed"; done = 1 } { print; prev = $0 }' \
  "$patches/$broken" >"$work/patches/$broken"
cmp -s "$patches/$broken" "$work/patches/$broken" && { echo "no context line changed in $broken"; exit 1; }

if "$cmake" -DLIBUTP_SOURCE="$source" -DLIBUTP_PATCHES="$work/patches" \
  -DLIBUTP_OUTPUT="$work/broken/utp_internal.cpp" -P "$script" >"$work/out" 2>&1; then
  echo "a patch that does not apply was accepted"; exit 1
fi
tr -s " \n" "  " <"$work/out" | grep -qF "the patch $broken does not apply" || { cat "$work/out"; exit 1; }
[ ! -e "$work/broken/utp_internal.cpp" ] || { echo "a corrected file was written anyway"; exit 1; }
echo "$broken refused"
