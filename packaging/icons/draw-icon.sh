#!/usr/bin/env bash
# Draws the program's icon: a scalable SVG (a rounded tile, a film frame with its sprocket holes
# and a download arrow into a tray) and the PNG sizes of the icon theme, rendered from it.
# Run from anywhere: packaging/icons/draw-icon.sh  (needs rsvg-convert from librsvg2-bin)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
svg="$here/hicolor/scalable/apps/kestrova.svg"
mkdir -p "$(dirname "$svg")"

holes=""
for y in 70 102 134 166; do
  holes+="    <rect x=\"58\" y=\"$y\" width=\"14\" height=\"18\" rx=\"3\"/>"$'\n'
  holes+="    <rect x=\"184\" y=\"$y\" width=\"14\" height=\"18\" rx=\"3\"/>"$'\n'
done

cat > "$svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#2f9be0"/>
      <stop offset="1" stop-color="#1b5fa8"/>
    </linearGradient>
  </defs>
  <rect x="12" y="12" width="232" height="232" rx="44" fill="url(#tile)"/>
  <rect x="48" y="56" width="160" height="140" rx="14" fill="#ffffff" fill-opacity="0.16"
        stroke="#ffffff" stroke-width="8"/>
  <g fill="#ffffff">
$holes  </g>
  <path d="M116 74 h24 v56 h26 l-38 42 l-38 -42 h26 z" fill="#ffb53d" stroke="#ffffff"
        stroke-width="6" stroke-linejoin="round"/>
  <path d="M84 206 v14 h88 v-14" fill="none" stroke="#ffffff" stroke-width="10"
        stroke-linecap="round" stroke-linejoin="round"/>
</svg>
SVG

for size in 16 24 32 48 64 128 256; do
  out="$here/hicolor/${size}x${size}/apps/kestrova.png"
  mkdir -p "$(dirname "$out")"
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$out"
done
echo "wrote $svg and its PNG sizes"
