#!/usr/bin/env bash
# Draws the program's icon: a white paper plane on a rounded blue square,
# 64x64 RGBA. Writes resources/velmora.png and resources/velmora.ico (two
# 64x64 images, for the Windows resource script). Needs ImageMagick 6.
set -euo pipefail
cd "$(dirname "$0")/.."

CONVERT=${CONVERT:-convert}
[ -x /usr/bin/convert ] && CONVERT=/usr/bin/convert
OUT=resources
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The tile: a vertical gradient, cut to a rounded square with a soft edge.
"$CONVERT" -size 64x64 gradient:'#4A9BFF'-'#1550B0' "$WORK/gradient.png"
"$CONVERT" -size 64x64 xc:black -fill white -draw 'roundrectangle 2,2 61,61 13,13' "$WORK/mask.png"
"$CONVERT" "$WORK/gradient.png" "$WORK/mask.png" -alpha off -compose CopyOpacity -composite "$WORK/tile.png"

# The plane: the upper wing in white, the lower wing shaded, the fold line
# and a dashed trail behind it.
"$CONVERT" "$WORK/tile.png" \
  -stroke none \
  -fill 'rgba(255,255,255,0.55)' -draw 'circle 13,47 14.6,47' -draw 'circle 19,43 20.6,43' \
  -fill white -draw 'polygon 10,30 54,12 27,36' \
  -fill '#D3E3FA' -draw 'polygon 27,36 54,12 38,52' \
  -fill '#A9C6F0' -draw 'polygon 27,36 31,47 34,40' \
  -stroke '#8DB2E8' -strokewidth 1 -draw 'line 27,36 53,13' \
  -strip -define png:exclude-chunks=date,time \
  "PNG32:$OUT/velmora.png"

# Two 64x64 images of 32 bits per pixel in the icon file.
"$CONVERT" "$OUT/velmora.png" "$OUT/velmora.png" "$OUT/velmora.ico"

identify "$OUT/velmora.png" "$OUT/velmora.ico"
