#!/usr/bin/env bash
# Measures the downloader engine (kdl-fetch) against aria2c, axel and curl on files served by a
# private nginx on loopback: one 1 GiB file with 5 connections, then 10 files of 100 MiB with 3
# at once. Prints medians of wall time, CPU time (user+sys) and peak RSS, and our/peer ratios.
#   bench/download.sh [rounds]        (BUILD_DIR, BENCH_PORT, BENCH_BIG_MB, BENCH_SMALL_MB)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
port="${BENCH_PORT:-18080}"
big_mb="${BENCH_BIG_MB:-1024}"
small_mb="${BENCH_SMALL_MB:-100}"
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
for i in 1 2 3 4 5 6 7 8 9; do ln "$tmp/www/small0.bin" "$tmp/www/small$i.bin"; done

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
  server { listen 127.0.0.1:$port; root $tmp/www; }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/small0.bin" -r 0-0 && break; sleep 0.1; done

base="http://127.0.0.1:$port"
smalls=()
for i in 0 1 2 3 4 5 6 7 8 9; do smalls+=("$base/small$i.bin"); done
printf '%s\n' "${smalls[@]}" >"$tmp/list.txt"

# run NAME CHECK COMMAND...: times one run, checks the output, appends "wall cpu rss_kb".
run() {
  local name="$1" check="$2"
  shift 2
  rm -rf "$tmp/out" && mkdir -p "$tmp/out"
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/time.txt" "$@" >/dev/null 2>"$tmp/err.txt" ||
    { echo "$name failed:"; cat "$tmp/err.txt"; exit 1; }
  if [ "$check" = big ]; then
    cmp -s "$tmp/out/big.bin" "$tmp/www/big.bin" || { echo "$name: wrong bytes"; exit 1; }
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
  run ours-1 big "$fetch" -q -n 5 -j 1 -o "$tmp/out" "$base/big.bin"
  run aria2c-1 big aria2c -x5 -s5 -k1M "${aria_quiet[@]}" -o big.bin "$base/big.bin"
  run axel-1 big axel -q -n 5 -o "$tmp/out/big.bin" "$base/big.bin"
  run curl-1 big curl -s -o "$tmp/out/big.bin" "$base/big.bin"
  run ours-10 small "$fetch" -q -n 5 -j 3 -o "$tmp/out" "${smalls[@]}"
  run aria2c-10 small aria2c -j3 -x5 -s5 -k1M "${aria_quiet[@]}" -i "$tmp/list.txt"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$tmp/$1.txt" | median; }

echo
echo "medians of $rounds round(s); ${big_mb} MiB with 5 connections, 10 x ${small_mb} MiB with 3 at once"
printf '%-10s %9s %9s %10s\n' tool wall_s cpu_s rss_MB
for t in ours-1 aria2c-1 axel-1 curl-1 ours-10 aria2c-10; do
  printf '%-10s %9.2f %9.2f %10.1f\n' "$t" "$(col "$t" 1)" "$(col "$t" 2)" "$(col "$t" 3 | awk '{ print $1 / 1024 }')"
done
echo
echo "ratios ours/peer (wall, cpu, rss)"
ratio() { echo "$(col "$1" "$3") $(col "$2" "$3")" | awk '{ printf "%.2f", ($2 > 0) ? $1 / $2 : 0 }'; }
for pair in "ours-1 aria2c-1" "ours-1 axel-1" "ours-1 curl-1" "ours-10 aria2c-10"; do
  set -- $pair
  printf '%-20s %6s %6s %6s\n' "$1/$2" "$(ratio "$1" "$2" 1)" "$(ratio "$1" "$2" 2)" "$(ratio "$1" "$2" 3)"
done
