#!/bin/bash
# Draws the application icons: a dark teal square with soft corners, two mint
# level bars (the right one taller) above a dotted line, and a near-white text
# cursor. Needs ImageMagick. Run from the repository root: bash icons/make-icons.sh
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
draw() {  # size file
  local s=$1 file=$2
  local k; k=$(echo "scale=4; $s/256" | bc)
  px() { printf '%.1f' "$(echo "$1*$k" | bc)"; }
  convert -size "${s}x${s}" xc:none \
    -fill '#0E4A47' -draw "roundrectangle $(px 8),$(px 8) $(px 247),$(px 247) $(px 56),$(px 56)" \
    -fill '#7BE8C0' \
    -draw "roundrectangle $(px 52),$(px 128) $(px 82),$(px 178) $(px 15),$(px 15)" \
    -draw "roundrectangle $(px 98),$(px 88) $(px 128),$(px 178) $(px 15),$(px 15)" \
    -draw "circle $(px 58),$(px 202) $(px 64),$(px 202)" \
    -draw "circle $(px 82),$(px 202) $(px 88),$(px 202)" \
    -draw "circle $(px 106),$(px 202) $(px 112),$(px 202)" \
    -draw "circle $(px 130),$(px 202) $(px 136),$(px 202)" \
    -fill '#F2F7F5' \
    -draw "roundrectangle $(px 171),$(px 64) $(px 185),$(px 192) $(px 6),$(px 6)" \
    -draw "roundrectangle $(px 150),$(px 58) $(px 206),$(px 72) $(px 7),$(px 7)" \
    -draw "roundrectangle $(px 150),$(px 184) $(px 206),$(px 198) $(px 7),$(px 7)" \
    -define png:color-type=6 -strip "PNG32:$file"
}
draw 32 "$out/32x32.png"
draw 128 "$out/128x128.png"
draw 256 "$out/128x128@2x.png"
