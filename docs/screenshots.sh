#!/usr/bin/env bash
# Retakes the pictures in docs/ from the demo on a virtual display.
# Needs xvfb, xauth, imagemagick and xdotool; run after a build: bash docs/screenshots.sh [build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
missing=()
for tool in xvfb-run xauth xdotool import; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]} (apt-get install xvfb xauth imagemagick xdotool)" >&2
  exit 1
fi
[ -x "$build/bin/kestrova-demo" ] || { echo "build kestrova-demo first: $build/bin/kestrova-demo" >&2; exit 1; }
if [ "${KESTROVA_ON_DISPLAY:-}" != 1 ]; then
  exec env KESTROVA_ON_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$build"
fi

out=docs
log="$(mktemp)"
home=/tmp/kestrova-demo-home
mkdir -p "$home"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$log" "$home"' EXIT
HOME="$home" "$build/bin/kestrova-demo" >"$log" 2>&1 &
pid=$!

wid=""
for _ in $(seq 50); do
  wid="$(xdotool search --name "Kestrova视频下载工具 v3.0" 2>/dev/null | head -1 || true)"
  [ -n "$wid" ] && break
  sleep 0.2
done
[ -n "$wid" ] || { echo "the window did not appear" >&2; cat "$log" >&2; exit 1; }
sleep 1
eval "$(xdotool getwindowgeometry --shell "$wid")"

shoot() { /usr/bin/import -window "$wid" -strip "$out/$1"; }
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; sleep 0.7; }

shoot tab-parse.png
click 130 12 && shoot tab-tasks.png
click 230 12 && shoot tab-comments.png
click 40 12
# The third address the demo prints is a page of twelve parts.
address="$(grep -E '^  http' "$log" | sed -n 3p | sed 's/^ *//')"
click 200 50
xdotool type --delay 5 "$address"
click 417 48
sleep 5
click 360 50
shoot parse-12-parts.png
