#!/usr/bin/env bash
# Draws the donation dialog's picture (450 x 271 JPEG): a warm gradient, a heart made of two
# circles and a square turned 45 degrees, a few bubbles and a thank-you line.
# Run from anywhere: scripts/../src/gui/art/draw-donation.sh [output.jpg]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../donation.jpg}"
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc

/usr/bin/convert -size 450x271 gradient:'#fff3e0'-'#ffc9b9' \
  -fill '#ffffff66' -stroke none \
  -draw 'circle 40,40 40,62' -draw 'circle 405,60 405,75' -draw 'circle 380,225 380,250' \
  -draw 'circle 70,215 70,228' -draw 'circle 335,30 335,38' \
  -fill '#e84a5f' -stroke '#c7354a' -strokewidth 2 \
  -draw 'translate 225,98 rotate 45 rectangle -38,-38 38,38' \
  -stroke none \
  -draw 'circle 198,71 198,109' -draw 'circle 252,71 252,109' \
  -draw 'translate 225,98 rotate 45 rectangle -37,-37 37,37' \
  -fill '#ffffffaa' -draw 'circle 193,62 193,72' \
  -font "$font" -fill '#7a2e3a' -pointsize 26 -gravity north -annotate +0+165 '谢谢你的支持' \
  -fill '#a5505d' -pointsize 14 -annotate +0+205 '一杯茶的心意，让小工具走得更远' \
  -fill '#c27c85' -pointsize 11 -annotate +0+238 'Kestrova视频下载工具' \
  -quality 90 -strip "$out"
echo "wrote $out"
