#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the desktop files:
# the programs, the icon and the three launchers with their Exec lines.
# Usage: check_desktop_install.sh CMAKE BUILD_DIR SOURCE_DIR [PROGRAM...]
set -euo pipefail

cmake=$1
build=$2
source=$3
shift 3
programs=("$@")

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

for program in "${programs[@]}"; do
  if [ -x "$prefix/bin/$program" ]; then ok "bin/$program"; else fail "bin/$program missing or not executable"; fi
done

icon="$prefix/share/icons/hicolor/64x64/apps/velmora.png"
if cmp -s "$icon" "$source/resources/velmora.png"; then ok "icon"; else fail "icon missing or different"; fi

# The value of a key in the [Desktop Entry] group; fails on a repeated key.
value_of() {
  local file=$1 key=$2
  awk -v key="$key" '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && index($0, key "=") == 1 { count++; value = substr($0, length(key) + 2) }
    END { if (count != 1) exit 1; print value }' "$file"
}

# Every line a group, a key=value pair, a comment or empty; the first group
# is [Desktop Entry].
well_formed() {
  local file=$1
  awk '
    /^$/ || /^#/ { next }
    /^\[[^][]+\]$/ { if (!seen) { seen = 1; if ($0 != "[Desktop Entry]") bad = 1 } next }
    /^[A-Za-z0-9-]+(\[[^]]+\])?[ ]*=/ { if (!seen) bad = 1; next }
    { bad = 1 }
    END { exit (bad || !seen) }' "$file"
}

check_launcher() {
  local file="$prefix/share/applications/$1" name=$2 exec=$3
  if [ ! -f "$file" ]; then fail "$1 missing"; return; fi
  well_formed "$file" || fail "$1 is not a well-formed desktop file"
  local key expected actual
  for pair in "Type=Application" "Name=$name" "Exec=$exec" "Icon=velmora" "Categories=Network;FileTransfer;"; do
    key=${pair%%=*}
    expected=${pair#*=}
    if actual=$(value_of "$file" "$key") && [ "$actual" = "$expected" ]; then
      ok "$1: $key=$expected"
    else
      fail "$1: $key is '${actual:-}' instead of '$expected'"
    fi
  done
  if command -v desktop-file-validate >/dev/null 2>&1; then
    if desktop-file-validate "$file"; then ok "$1 validates"; else fail "$1 does not validate"; fi
  fi
}

check_launcher velmora-send-url.desktop "Velmora - Send a file as URL" "velmora"
check_launcher velmora-send-code.desktop "Velmora - Send a file by code" "velmora -sendcode"
check_launcher velmora-receive-code.desktop "Velmora - Receive File by Code" "velmora -prompt"

launchers=$(find "$prefix/share/applications" -name '*.desktop' | wc -l)
[ "$launchers" -eq 3 ] && ok "three launchers" || fail "$launchers launchers installed"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all desktop installation checks passed"
