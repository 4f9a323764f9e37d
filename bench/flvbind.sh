#!/usr/bin/env bash
# Joins four segments of a ~180 MB FLV with our FlvBind.exe, with ffmpeg's concat demuxer
# (stream copy) and with plain cat; runs them alternately, prints medians and ratios, our peak
# memory and whether our join fits in room for one copy of the part, and checks our output with
# ffprobe. Not a CTest test: run by hand after building.
#
#   bench/flvbind.sh                 # uses ./build; BUILD_DIR=build-x bench/flvbind.sh
#   RUNS=9 bench/flvbind.sh          # more rounds (default 7)
#
# The source clip and its segments are cached in $FLV_BENCH_CACHE (default: a folder in /tmp
# named after this checkout, so checkouts benchmarked side by side do not mix their files).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exe="$build/bin/FlvBind.exe"
runs="${RUNS:-7}"
cache="${FLV_BENCH_CACHE:-${TMPDIR:-/tmp}/kestrova-flvbench-$(printf %s "$root" | md5sum | cut -c1-8)}"

need=()
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || need+=(ffmpeg)
[ -x /usr/bin/time ] || need+=(time)
[ ${#need[@]} -eq 0 ] ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
[ -x "$exe" ] || { echo "build FlvBind.exe first: $exe" >&2; exit 1; }
mkdir -p "$cache"

# A long test pattern with a tone at a high bitrate, cut with stream copy at key frames.
if [ ! -s "$cache/seg3.flv" ]; then
    echo "making the clip (once) in $cache ..." >&2
    ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 120 \
        -c:v libx264 -preset ultrafast -g 50 -b:v 12M -minrate 12M -maxrate 12M -bufsize 4M \
        -c:a aac -b:a 128k -f flv "$cache/clip.flv"
    ffmpeg -v error -y -i "$cache/clip.flv" -c copy -f segment -segment_format flv \
        -segment_times 30,60,90 -reset_timestamps 1 "$cache/seg%d.flv"
fi
segs=("$cache/seg0.flv" "$cache/seg1.flv" "$cache/seg2.flv" "$cache/seg3.flv")
: > "$cache/list.txt"
for s in "${segs[@]}"; do echo "file '$s'" >> "$cache/list.txt"; done
total=$(cat "${segs[@]}" | wc -c)
echo "segments: ${#segs[@]}, $((total / 1000000)) MB" >&2

calc() { awk "BEGIN {print $1}"; }
run_ours()   { "$exe" "$cache/out-ours.flv" "${segs[@]}" 2>/dev/null; }
run_ffmpeg() { ffmpeg -v error -y -f concat -safe 0 -i "$cache/list.txt" -c copy "$cache/out-ffmpeg.flv"; }
run_cat()    { cat "${segs[@]}" > "$cache/out-cat.flv"; }
# What any joiner with a separate metadata pass needs at least: one copy to join, one more
# copy into the work file, the joined file deleted (cp uses copy_file_range like cat).
run_twopass() {
    cat "${segs[@]}" > "$cache/out-twopass.flv"
    cp "$cache/out-twopass.flv" "$cache/out-twopass.flv.tmp"
    rm "$cache/out-twopass.flv"
    mv "$cache/out-twopass.flv.tmp" "$cache/out-twopass.flv"
}

declare -A times cpu
tools=(ours ffmpeg cat twopass)
TIMEFORMAT='%R %U %S'
cat "${segs[@]}" > /dev/null  # warm the page cache
for ((i = 0; i < runs; i++)); do
    # rotate the order every round so no tool always runs first
    for ((k = 0; k < ${#tools[@]}; k++)); do
        t=${tools[$(((i + k) % ${#tools[@]}))]}
        rm -f "$cache/out-$t.flv"
        sync
        { time "run_$t"; } 2> "$cache/time.txt"
        read -r real user sys < <(tail -1 "$cache/time.txt")
        times[$t]+="$real "
        cpu[$t]+="$(calc "$user + $sys") "
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_ours=$(echo "${times[ours]}" | median)
m_ffmpeg=$(echo "${times[ffmpeg]}" | median)
m_cat=$(echo "${times[cat]}" | median)
m_twopass=$(echo "${times[twopass]}" | median)
printf 'median wall time over %d runs: FlvBind.exe %.3f s, ffmpeg concat %.3f s, cat %.3f s, cat+cp %.3f s\n' \
    "$runs" "$m_ours" "$m_ffmpeg" "$m_cat" "$m_twopass"
printf 'median CPU time (user+sys): FlvBind.exe %.3f s, ffmpeg concat %.3f s, cat %.3f s, cat+cp %.3f s\n' \
    "$(echo "${cpu[ours]}" | median)" "$(echo "${cpu[ffmpeg]}" | median)" \
    "$(echo "${cpu[cat]}" | median)" "$(echo "${cpu[twopass]}" | median)"
printf 'FlvBind.exe / ffmpeg = %.2f (goal <= 0.25), FlvBind.exe / cat = %.2f (goal <= 1.3)\n' \
    "$(calc "$m_ours / $m_ffmpeg")" "$(calc "$m_ours / $m_cat")"
printf 'FlvBind.exe / (cat+cp) = %.2f\n' "$(calc "$m_ours / $m_twopass")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Peak memory (maximum resident set size) of one join.
peak_kb=$(/usr/bin/time -f %M "$exe" "$cache/out-ours.flv" "${segs[@]}" 2>&1 >/dev/null | tail -1)
printf 'peak memory: FlvBind.exe %.1f MB (goal <= 16 MB)\n' "$(calc "$peak_kb / 1024")"

# Free room: the output folder is a tmpfs, in a mount namespace of our own, that holds one copy
# of the joined file and 1 MB more; a join that needs a second copy fails there.
out_size=$(stat -c %s "$cache/out-ours.flv")
room_kb=$(((out_size + 1048575) / 1024 + 1024))
if room=$(OURS="$cache/out-ours.flv" unshare --user --map-root-user --mount sh -c '
    dir=$(mktemp -d) && mount -t tmpfs -o size="$1k" none "$dir" || exit 9
    exe=$2; shift 2; "$exe" "$dir/out.flv" "$@" 2>/dev/null; code=$?
    [ "$code" -eq 0 ] && [ ! -e "$dir/out.flv.\$\$\$" ] && cmp -s "$dir/out.flv" "$OURS" && echo fits || echo "fails (exit $code)"
    ' sh "$room_kb" "$exe" "${segs[@]}" 2>/dev/null) && [ -n "$room" ]; then
    printf 'free room: one copy of the part (%d MB) + 1 MB: %s\n' "$((out_size / 1000000))" "$room"
else
    echo "free room: not measured (no user namespace for a tmpfs here)"
fi

# Our output: duration = sum of the segments' durations (each segment starts where the longest
# stream of the one before ended); every packet present.
dur() { ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$1"; }
packets() { ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" | awk '{n += $1} END {print n}'; }
sum=0; npk=0
for s in "${segs[@]}"; do sum=$(calc "$sum + $(dur "$s")"); npk=$((npk + $(packets "$s"))); done
ours=$(dur "$cache/out-ours.flv")
printf 'duration: joined %.3f s, segments sum %.3f s; packets: joined %d, segments %d\n' \
    "$ours" "$sum" "$(packets "$cache/out-ours.flv")" "$npk"
if awk -v a="$sum" -v b="$ours" 'BEGIN {d = a - b; exit !(d < 0.05 && d > -0.05)}' && [ "$(packets "$cache/out-ours.flv")" -eq "$npk" ]; then
    echo "check: OK"
else
    echo "check: MISMATCH" >&2
    exit 1
fi
