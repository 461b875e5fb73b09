#!/usr/bin/env bash
# Compiles the Windows resource script with the MinGW resource compiler into
# a .res and a COFF object, reads the .res back, and checks the icon group,
# the version block and the manifest.
# Usage: check_windows_resources.sh WINDRES RESOURCE_DIR C_COMPILER
set -euo pipefail

windres=$1
resources=$2
cc=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The resource compiler needs a C preprocessor; without the MinGW compiler
# the host's serves, since the script includes no Windows headers.
pp_args=()
if ! command -v x86_64-w64-mingw32-gcc >/dev/null 2>&1; then
  pp_args=(--preprocessor="$cc" --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED)
fi

"$windres" "${pp_args[@]}" --include-dir="$resources" -i "$resources/Velmora.rc" -O res -o "$work/velmora.res"
"$windres" "${pp_args[@]}" --include-dir="$resources" -i "$resources/Velmora.rc" -O coff -o "$work/velmora.o"
[ -s "$work/velmora.o" ] || { echo "FAIL: no object written"; exit 1; }

"$windres" -i "$work/velmora.res" -O rc -o "$work/decompiled.rc"
rc=$(tr -d '\r' <"$work/decompiled.rc")

failures=0
expect() {
  local what=$1 pattern=$2
  if grep -qE -- "$pattern" <<<"$rc"; then
    echo "ok: $what"
  else
    echo "FAIL: $what (no match for: $pattern)"
    failures=$((failures + 1))
  fi
}
expect_file() {
  local what=$1 pattern=$2 file=$3
  if grep -qE -- "$pattern" "$file"; then
    echo "ok: $what"
  else
    echo "FAIL: $what (no match for: $pattern)"
    failures=$((failures + 1))
  fi
}

# Icon group 101: two 64x64 images of 32 bits, ids 1 and 2 (64 is \100).
expect "icon image 1" '^1 3 /\* RT_ICON \*/'
expect "icon image 2" '^2 3 /\* RT_ICON \*/'
expect "icon group 101" '^101 14 /\* RT_GROUP_ICON \*/'
expect "icon group of two" 'Has 2 elements'
expect "group entry 1: 64x64, 32 bits" '"\\100\\100\\000\\000", 1, 32, [^,]+, 1,'
expect "group entry 2: 64x64, 32 bits" '"\\100\\100\\000\\000", 1, 32, [^,]+, 2'
icon_groups=$(grep -c 'RT_GROUP_ICON \*/' <<<"$rc" || true)
[ "$icon_groups" = 1 ] && echo "ok: the only icon group" || { echo "FAIL: $icon_groups icon groups"; failures=$((failures + 1)); }

# Version block 1.
expect "version block 1" '^1 VERSIONINFO'
expect "file version" 'FILEVERSION 1, 0, 0, 1'
expect "product version" 'PRODUCTVERSION 1, 0, 0, 1'
expect "32-bit Windows NT" 'FILEOS 0x40004'
expect "application" 'FILETYPE 0x1$'
if grep -q 'FILEFLAGS ' <<<"$rc"; then echo "FAIL: file flags set"; failures=$((failures + 1)); else echo "ok: no file flags"; fi
expect "language neutral, Unicode" 'BLOCK "000004b0"'
expect "translation" 'VALUE "Translation", 0x0, 1200'
for pair in 'FileVersion:1.0.0.1' 'ProductVersion:1.0.0.1' 'FileDescription:Velmora' 'ProductName:Velmora' \
            'OriginalFilename:Velmora.exe'; do
  expect "${pair%%:*}" "VALUE \"${pair%%:*}\", \"${pair#*:}\""
done
for name in CompanyName LegalCopyright InternalName; do
  expect "$name" "VALUE \"$name\", \"[^\"]+\""
done

# Manifest 1, and what it asks for.
expect "manifest 1" '^1 24 /\* RT_MANIFEST \*/'
manifest="$resources/Velmora.exe.manifest"
expect_file "asInvoker" 'requestedExecutionLevel level="asInvoker" uiAccess="false"' "$manifest"
expect_file "common controls 6" 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$manifest"
expect_file "x86, token, any language" 'processorArchitecture="x86" publicKeyToken="6595b64144ccf1df" language="\*"' "$manifest"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all resource checks passed"
