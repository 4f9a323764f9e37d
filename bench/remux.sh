#!/usr/bin/env bash
# Remuxes the ~180 MB joined FLV (the joiner bench's clip, joined by our FlvBind.exe) into MP4
# (faststart) and MKV with remux-bench, which also checks its output as the program does, and
# with `ffmpeg -c copy` of the same file; runs them alternately in one go and prints medians and
# ratios. Not a CTest test: run by hand after building remux-bench and FlvBind.exe.
#
#   bench/remux.sh                 # uses ./build; BUILD_DIR=build-x bench/remux.sh
#   RUNS=9 bench/remux.sh          # more rounds (default 5)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
ours="$build/bin/remux-bench"
joiner="$build/bin/FlvBind.exe"
runs="${RUNS:-5}"
cache="${FLV_BENCH_CACHE:-${TMPDIR:-/tmp}/kestrova-flvbench-$(printf %s "$root" | md5sum | cut -c1-8)}"
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null ||
    { echo "ffmpeg and ffprobe are needed" >&2; exit 1; }
[ -x "$ours" ] || { echo "build remux-bench first: $ours" >&2; exit 1; }
[ -x "$joiner" ] || { echo "build FlvBind.exe first: $joiner" >&2; exit 1; }
mkdir -p "$cache"

# The same clip and cuts as bench/flvbind.sh (shared cache), joined once.
if [ ! -s "$cache/seg3.flv" ]; then
    echo "making the clip (once) in $cache ..." >&2
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 120 \
        -c:v libx264 -preset ultrafast -g 50 -b:v 12M -minrate 12M -maxrate 12M -bufsize 4M \
        -c:a aac -b:a 128k -f flv "$cache/clip.flv"
    ffmpeg -v error -y -i "$cache/clip.flv" -c copy -f segment -segment_format flv \
        -segment_times 30,60,90 -reset_timestamps 1 "$cache/seg%d.flv"
fi
joined="$cache/joined-remux.flv"
[ -s "$joined" ] ||
    "$joiner" "$joined" "$cache/seg0.flv" "$cache/seg1.flv" "$cache/seg2.flv" "$cache/seg3.flv" >/dev/null 2>&1
echo "joined file: $(($(stat -c %s "$joined") / 1000000)) MB" >&2

calc() { awk "BEGIN {print $1}"; }
run_ours_mp4()   { "$ours" "$joined" "$cache/out-ours.mp4" mp4; }
run_ffmpeg_mp4() { ffmpeg -v error -y -i "$joined" -c copy -movflags +faststart "$cache/out-ffmpeg.mp4"; }
run_ours_mkv()   { "$ours" "$joined" "$cache/out-ours.mkv" mkv; }
run_ffmpeg_mkv() { ffmpeg -v error -y -i "$joined" -c copy "$cache/out-ffmpeg.mkv"; }

declare -A times
tools=(ours_mp4 ffmpeg_mp4 ours_mkv ffmpeg_mkv)
TIMEFORMAT='%R'
cat "$joined" > /dev/null  # warm the page cache
for ((i = 0; i < runs; i++)); do
    # rotate the order every round so no tool always runs first
    for ((k = 0; k < ${#tools[@]}; k++)); do
        t=${tools[$(((i + k) % ${#tools[@]}))]}
        rm -f "$cache"/out-*.mp4 "$cache"/out-*.mkv
        sync
        { time "run_$t"; } 2> "$cache/time.txt"
        times[$t]+="$(tail -1 "$cache/time.txt") "
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for f in mp4 mkv; do
    o=$(echo "${times[ours_$f]}" | median)
    p=$(echo "${times[ffmpeg_$f]}" | median)
    printf '%s: median wall time over %d runs: ours (with its check) %.3f s, ffmpeg -c copy %.3f s, ours / ffmpeg = %.2f (goal <= 1.1)\n' \
        "$f" "$runs" "$o" "$p" "$(calc "$o / $p")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Our last outputs decode without a word and last as long as the FLV.
run_ours_mp4 && run_ours_mkv
dur() { ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$1"; }
for f in mp4 mkv; do
    out="$cache/out-ours.$f"
    printf '%s: duration %.3f s (FLV %.3f s), streams %s\n' "$f" "$(dur "$out")" "$(dur "$joined")" \
        "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$out" | paste -sd,)"
done
