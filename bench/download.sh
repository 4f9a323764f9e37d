#!/usr/bin/env bash
# Measures the downloader engine (kdl-fetch) against a minimal downloader of the same shape
# (bench/refdl.c: 5 ranged connections, 256 KiB received then written with one pwrite) and against
# aria2c, axel and curl, on files served by a private nginx on loopback:
#   big    one 1 GiB file with 5 connections
#   ten    10 files of 100 MiB, all 10 at once, 5 connections each (peak memory with 10 files)
#   many   1,000 files of 256 KiB, 3 at once, 5 connections each (cost per file)
#   slow   one 64 MiB file with 4 connections, where the server sends the request for the second
#          quarter (bytes=16777216-) at 1 MiB/s and every other at full speed: one slow connection
# The contenders run interleaved, round by round, so a busy moment of the machine hits them all
# alike. Prints medians of wall time, CPU time (user+sys) and peak RSS, and our/other ratios.
#   bench/download.sh [rounds]   (BUILD_DIR, BENCH_PORT, BENCH_BIG_MB, BENCH_SMALL_MB, BENCH_MANY)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
port="${BENCH_PORT:-18080}"
big_mb="${BENCH_BIG_MB:-1024}"
small_mb="${BENCH_SMALL_MB:-100}"
many="${BENCH_MANY:-1000}"
build="${BUILD_DIR:-build}"

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v aria2c >/dev/null || need+=(aria2)
command -v axel >/dev/null || need+=(axel)
[ -x /usr/bin/time ] || need+=(time)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target kdl-fetch >/dev/null
fetch="$(pwd)/$build/bin/kdl-fetch"
# The yardstick is plain C: built here, beside the engine's programs.
refdl="$(pwd)/$build/bin/refdl"
cc -O2 -pthread -o "$refdl" bench/refdl.c

tmp="$(mktemp -d /tmp/kdl-bench.XXXXXX)"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# nginx workers run as an unprivileged user: they must be able to read the files.
chmod 755 "$tmp"
mkdir -p "$tmp/www" "$tmp/out" "$tmp/nginx"
head -c "$((big_mb << 20))" /dev/urandom >"$tmp/www/big.bin"
head -c "$((small_mb << 20))" /dev/urandom >"$tmp/www/small0.bin"
mkdir -p "$tmp/www/slow"
head -c $((64 << 20)) /dev/urandom >"$tmp/www/slow/mid.bin"
for i in 1 2 3 4 5 6 7 8 9; do ln "$tmp/www/small0.bin" "$tmp/www/small$i.bin"; done
mkdir -p "$tmp/www/many"
head -c $((256 << 10)) /dev/urandom >"$tmp/www/many/f0.bin"
for i in $(seq 1 $((many - 1))); do ln "$tmp/www/many/f0.bin" "$tmp/www/many/f$i.bin"; done

cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  # One request of one file is slow: the one for the second quarter of slow/mid.bin.
  map "\$uri \$http_range" \$rate { "~^/slow/mid\\.bin bytes=16777216-" 1m; default 0; }
  server { listen 127.0.0.1:$port; root $tmp/www; limit_rate \$rate; }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/small0.bin" -r 0-0 && break; sleep 0.1; done

base="http://127.0.0.1:$port"
smalls=()
for i in 0 1 2 3 4 5 6 7 8 9; do smalls+=("$base/small$i.bin"); done
printf '%s\n' "${smalls[@]}" >"$tmp/list.txt"
manys=()
for i in $(seq 0 $((many - 1))); do manys+=("$base/many/f$i.bin"); done
printf '%s\n' "${manys[@]}" >"$tmp/many.txt"

# run NAME CHECK COMMAND...: times one run, checks the output, appends "wall cpu rss_kb".
run() {
  local name="$1" check="$2"
  shift 2
  rm -rf "$tmp/out" && mkdir -p "$tmp/out"
  # The data of the run before is written out first, so no run pays for another's writeback.
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/time.txt" "$@" >/dev/null 2>"$tmp/err.txt" ||
    { echo "$name failed:"; cat "$tmp/err.txt"; exit 1; }
  if [ "$check" = slow ]; then
    cmp -s "$tmp/out/mid.bin" "$tmp/www/slow/mid.bin" || { echo "$name: wrong bytes"; exit 1; }
  elif [ "$check" = big ]; then
    cmp -s "$tmp/out/big.bin" "$tmp/www/big.bin" || { echo "$name: wrong bytes"; exit 1; }
  elif [ "$check" = many ]; then
    for i in $(seq 0 $((many - 1))); do
      cmp -s "$tmp/out/f$i.bin" "$tmp/www/many/f0.bin" || { echo "$name: wrong bytes"; exit 1; }
    done
  else
    for i in 0 1 2 3 4 5 6 7 8 9; do
      cmp -s "$tmp/out/small$i.bin" "$tmp/www/small0.bin" || { echo "$name: wrong bytes"; exit 1; }
    done
  fi
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$tmp/time.txt" >>"$tmp/$name.txt"
}

aria_quiet=(--console-log-level=error --summary-interval=0 --allow-overwrite=true -d "$tmp/out")
for r in $(seq "$rounds"); do
  echo "round $r of $rounds" >&2
  # Ours and the yardstick take turns at going first.
  if [ $((r % 2)) -eq 1 ]; then
    run ours-big big "$fetch" -q -n 5 -j 1 -o "$tmp/out" "$base/big.bin"
    run ref-big big "$refdl" -n 5 -o "$tmp/out/big.bin" "$base/big.bin"
  else
    run ref-big big "$refdl" -n 5 -o "$tmp/out/big.bin" "$base/big.bin"
    run ours-big big "$fetch" -q -n 5 -j 1 -o "$tmp/out" "$base/big.bin"
  fi
  run aria2c-big big aria2c -x5 -s5 -k1M "${aria_quiet[@]}" -o big.bin "$base/big.bin"
  run axel-big big axel -q -n 5 -o "$tmp/out/big.bin" "$base/big.bin"
  run curl-big big curl -s -o "$tmp/out/big.bin" "$base/big.bin"
  run ours-ten small "$fetch" -q -n 5 -j 10 -o "$tmp/out" "${smalls[@]}"
  run aria2c-ten small aria2c -j10 -x5 -s5 -k1M "${aria_quiet[@]}" -i "$tmp/list.txt"
  run ours-slow slow "$fetch" -q -n 4 -j 1 -o "$tmp/out" "$base/slow/mid.bin"
  run aria2c-slow slow aria2c -x4 -s4 -k1M "${aria_quiet[@]}" -o mid.bin "$base/slow/mid.bin"
  run ours-many many "$fetch" -q -n 5 -j 3 -o "$tmp/out" "${manys[@]}"
  run aria2c-many many aria2c -j3 -x5 -s5 -k1M "${aria_quiet[@]}" -i "$tmp/many.txt"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$tmp/$1.txt" | median; }

echo
echo "medians of $rounds round(s): big = ${big_mb} MiB x 5 connections; ten = 10 x ${small_mb} MiB,"
echo "10 at once; many = ${many} x 256 KiB, 3 at once, 5 connections asked; slow = 64 MiB x 4"
echo "connections, the request from 16 MiB on at 1 MiB/s"
printf '%-12s %9s %9s %10s\n' run wall_s cpu_s rss_MB
for t in ours-big ref-big aria2c-big axel-big curl-big ours-ten aria2c-ten ours-many aria2c-many \
  ours-slow aria2c-slow; do
  printf '%-12s %9.2f %9.2f %10.1f\n' "$t" "$(col "$t" 1)" "$(col "$t" 2)" "$(col "$t" 3 | awk '{ print $1 / 1024 }')"
done
echo
echo "ratios ours/other (wall, cpu, rss); below 1 = ours is lower"
ratio() { echo "$(col "$1" "$3") $(col "$2" "$3")" | awk '{ printf "%.2f", ($2 > 0) ? $1 / $2 : 0 }'; }
for pair in "ours-big ref-big" "ours-big aria2c-big" "ours-big axel-big" "ours-big curl-big" \
  "ours-ten aria2c-ten" "ours-many aria2c-many" "ours-slow aria2c-slow"; do
  set -- $pair
  printf '%-24s %6s %6s %6s\n' "$1/$2" "$(ratio "$1" "$2" 1)" "$(ratio "$1" "$2" 2)" "$(ratio "$1" "$2" 3)"
done
