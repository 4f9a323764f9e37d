#!/usr/bin/env bash
# The window's task list against the engine alone: 20 files of 50 MiB from nginx on loopback,
# 5 connections per file and 3 files at once, fetched through the main window offscreen
# (tasks-bench), through kestrova-cli's run (cli-bench) and through the engine harness
# (kdl-fetch), in turn. Prints the medians, the ratios window/engine and cli/engine (goal <= 1.05
# each) and the window thread's CPU time. Not a CTest test.
#
#   bench/tasks.sh                   # uses ./build; BUILD_DIR=build-x bench/tasks.sh
#   RUNS=7 bench/tasks.sh            # more rounds (default 5)
#   FILES=10 MIB=20 bench/tasks.sh   # fewer or smaller files (default 20 of 50 MiB)
#
# Needs nginx (apt-get install nginx-light). The files are cached in $TASKS_BENCH_CACHE
# (default /tmp/kestrova-tasksbench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
runs="${RUNS:-5}"
files="${FILES:-20}"
mib="${MIB:-50}"
cache="${TASKS_BENCH_CACHE:-${TMPDIR:-/tmp}/kestrova-tasksbench}"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends nginx-light >/dev/null; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)

[ -x "$nginx" ] || { echo "nginx is needed (apt-get install nginx-light)" >&2; exit 1; }
for exe in kdl-fetch tasks-bench cli-bench; do
    [ -x "$build/bin/$exe" ] || { echo "build $exe first: $build/bin/$exe" >&2; exit 1; }
done

mkdir -p "$cache/www"
for i in $(seq 1 "$files"); do
    f="$cache/www/f$i.bin"
    [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" = $((mib * 1048576)) ] ||
        head -c $((mib * 1048576)) /dev/urandom > "$f"
done

work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
    server {
        listen 127.0.0.1:$port;
        root $cache/www;
    }
}
CONF
mkdir -p "$work/tmp"
"$nginx" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/f1.bin" -r 0-0 && break
    sleep 0.1
done

urls=()
for i in $(seq 1 "$files"); do urls+=("http://127.0.0.1:$port/f$i.bin"); done
out="$work/out"
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

verify() {
    for i in $(seq 1 "$files"); do
        cmp -s "$cache/www/f$i.bin" "$1/$(printf "$2" "$i")" ||
            { echo "wrong or missing file $i from $3" >&2; exit 1; }
    done
}

: > "$work/engine.txt"; : > "$work/window.txt"; : > "$work/cpu.txt"; : > "$work/cli.txt"
echo "$files files x $mib MiB, 5 connections, 3 at once, $runs rounds" >&2
for r in $(seq 1 "$runs"); do
    rm -rf "$out"; mkdir -p "$out"
    # Both programs time themselves from the first start to the last completion.
    "$build/bin/kdl-fetch" -n 5 -j 3 -o "$out" "${urls[@]}" > "$work/fetch.log"
    verify "$out" "f%d.bin" kdl-fetch
    sed -n 's/.* in \([0-9.]*\) s,.*/\1/p' "$work/fetch.log" | tail -1 >> "$work/engine.txt"

    rm -rf "$out"; mkdir -p "$out"
    read -r wall cpu left < <(QT_QPA_PLATFORM=offscreen "$build/bin/tasks-bench" -n 5 -j 3 \
        -o "$out" "${urls[@]}")
    [ "$left" = 0 ] || { echo "tasks-bench left $left tasks" >&2; exit 1; }
    verify "$out" "%d bench.bin" tasks-bench
    echo "$wall" >> "$work/window.txt"
    echo "$cpu" >> "$work/cpu.txt"

    rm -rf "$out"; mkdir -p "$out"
    read -r cwall _ cleft < <("$build/bin/cli-bench" -n 5 -j 3 -o "$out" "${urls[@]}")
    [ "$cleft" = 0 ] || { echo "cli-bench left $cleft tasks" >&2; exit 1; }
    verify "$out" "%d bench.bin" cli-bench
    echo "$cwall" >> "$work/cli.txt"
    echo "round $r: engine $(tail -1 "$work/engine.txt") s, window $wall s (window thread CPU $cpu s), cli $cwall s" >&2
done

engine=$(median < "$work/engine.txt")
window=$(median < "$work/window.txt")
cpu=$(median < "$work/cpu.txt")
cli=$(median < "$work/cli.txt")
awk -v e="$engine" -v w="$window" -v c="$cpu" -v k="$cli" -v n="$files" -v m="$mib" 'BEGIN {
    printf "engine alone (kdl-fetch): %.3f s  (%.0f MB/s)\n", e, n * m * 1.048576 / e
    printf "window task list:         %.3f s  (%.0f MB/s)\n", w, n * m * 1.048576 / w
    printf "kestrova-cli run:         %.3f s  (%.0f MB/s)\n", k, n * m * 1.048576 / k
    printf "ratio window/engine:      %.3f  (goal <= 1.05)\n", w / e
    printf "ratio cli/engine:         %.3f  (goal <= 1.05)\n", k / e
    printf "window thread CPU time:   %.3f s  (%.1f%% of the window run)\n", c, 100 * c / w
}'
