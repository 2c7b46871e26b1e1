#!/bin/bash
# Draws the tray icons, 44x44 RGBA, in two sets: white glyphs for dark panels
# (white-*.png) and dark ones for light panels (dark-*.png). idle: a text
# cursor with two short level bars to its left. listening-0..3: a filled
# square with soft corners, the cursor and the bars cut out, the bars growing
# with the level. Needs ImageMagick. Run from the repository root:
# bash icons/tray/make-tray-icons.sh
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)"
bottom=33
cursor=(-draw "roundrectangle 28,9 31,35 1,1" -draw "roundrectangle 24,8 35,10 1,1"
        -draw "roundrectangle 24,34 35,36 1,1")
draw_listening() {  # colour left right file
  convert -size 44x44 xc:none -fill "$1" -draw "roundrectangle 2,2 41,41 9,9" \
    \( -size 44x44 xc:none -fill black "${cursor[@]}" \
       -draw "roundrectangle 9,$((bottom - $2)) 13,$bottom 2,2" \
       -draw "roundrectangle 16,$((bottom - $3)) 20,$bottom 2,2" \) \
    -compose DstOut -composite -define png:color-type=6 -strip "PNG32:$4"
}
for set in white dark; do
  colour='#FFFFFF'
  [ "$set" = dark ] && colour='#151D1B'
  convert -size 44x44 xc:none -fill "$colour" "${cursor[@]}" \
    -draw "roundrectangle 9,$((bottom - 8)) 13,$bottom 2,2" \
    -draw "roundrectangle 16,$((bottom - 12)) 20,$bottom 2,2" \
    -define png:color-type=6 -strip "PNG32:$out/$set-idle.png"
  heights=("4 4" "8 12" "12 20" "16 28")
  for frame in 0 1 2 3; do
    read -r left right <<<"${heights[$frame]}"
    draw_listening "$colour" "$left" "$right" "$out/$set-listening-$frame.png"
  done
done
