#!/usr/bin/env bash
# Measures the program's rate limit: how close the achieved rate comes to the one set, and what
# the limit costs in CPU, at 1, 10 and 100 MiB/s on loopback. Our engine (kdl-fetch -r, five
# connections sharing the limit) runs beside aria2c --max-overall-download-limit (five
# connections), curl --limit-rate and wget --limit-rate (one connection each), all fetching the
# same file from a private nginx. Each file holds DURATION seconds' worth at its rate.
# The contenders run interleaved, round by round, so a busy moment of the machine hits them all
# alike. Prints per rate and tool the medians of wall time, achieved/set rate, CPU time
# (user+sys, in microseconds from the kernel's rusage) as a share of one core and per GiB, then
# ours beside each peer.
#   bench/ratelimit.sh [rounds]   (BUILD_DIR, BENCH_PORT, BENCH_DURATION, BENCH_RATES_MIB)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
port="${BENCH_PORT:-18090}"
duration="${BENCH_DURATION:-5}"
rates_mib="${BENCH_RATES_MIB:-1 10 100}"
build="${BUILD_DIR:-build}"

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v aria2c >/dev/null || need+=(aria2)
command -v wget >/dev/null || need+=(wget)
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3-minimal)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target kdl-fetch >/dev/null
fetch="$(pwd)/$build/bin/kdl-fetch"

tmp="$(mktemp -d /tmp/kdl-ratebench.XXXXXX)"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
mkdir -p "$tmp/www" "$tmp/out" "$tmp/nginx"
for mib in $rates_mib; do
  head -c "$((mib * duration << 20))" /dev/urandom >"$tmp/www/r$mib.bin"
done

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
first="$(echo $rates_mib | awk '{ print $1 }')"
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/r$first.bin" -r 0-0 && break; sleep 0.1; done
base="http://127.0.0.1:$port"

# Runs a command; writes "wall_s cpu_s" of it (the child's user+sys) to the file named first.
cat >"$tmp/timed.py" <<'PY'
import resource, subprocess, sys, time
def cpu():
    use = resource.getrusage(resource.RUSAGE_CHILDREN)
    return use.ru_utime + use.ru_stime
before = cpu()  # the interpreter's own start may have run children already
start = time.perf_counter()
code = subprocess.call(sys.argv[2:], stdout=subprocess.DEVNULL)
wall = time.perf_counter() - start
open(sys.argv[1], "w").write("%.4f %.4f\n" % (wall, cpu() - before))
sys.exit(code)
PY

# run NAME MIB COMMAND...: times one run, checks the bytes, appends
# "wall achieved/set cpu_share cpu_per_GiB".
run() {
  local name="$1" mib="$2"
  shift 2
  rm -rf "$tmp/out" && mkdir -p "$tmp/out"
  sync
  python3 "$tmp/timed.py" "$tmp/time.txt" "$@" 2>"$tmp/err.txt" ||
    { echo "$name failed:"; cat "$tmp/err.txt"; exit 1; }
  cmp -s "$tmp/out/r$mib.bin" "$tmp/www/r$mib.bin" || { echo "$name: wrong bytes"; exit 1; }
  local bytes=$((mib * duration << 20))
  awk -v b="$bytes" -v set="$((mib << 20))" \
    '{ printf "%s %.4f %.4f %.3f\n", $1, (b / $1) / set, $2 / $1, $2 / (b / 1073741824) }' \
    "$tmp/time.txt" >>"$tmp/$name.txt"
}

aria_quiet=(--console-log-level=error --summary-interval=0 --allow-overwrite=true -d "$tmp/out")
for r in $(seq "$rounds"); do
  for mib in $rates_mib; do
    echo "round $r of $rounds, $mib MiB/s" >&2
    rate=$((mib << 20))
    url="$base/r$mib.bin"
    run "ours-$mib" "$mib" "$fetch" -q -n 5 -j 1 -r "$rate" -o "$tmp/out" "$url"
    run "aria2c-$mib" "$mib" aria2c -x5 -s5 -k1M --max-overall-download-limit="$rate" \
      "${aria_quiet[@]}" -o "r$mib.bin" "$url"
    run "curl-$mib" "$mib" curl -s --limit-rate "$rate" -o "$tmp/out/r$mib.bin" "$url"
    run "wget-$mib" "$mib" wget -q --limit-rate="$rate" -O "$tmp/out/r$mib.bin" "$url"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$tmp/$1.txt" | median; }

echo
echo "medians of $rounds round(s); each file is ${duration} s worth at its rate (MiB = 2^20 bytes)"
printf '%-12s %8s %13s %10s %10s\n' run wall_s achieved/set cpu/core cpu_s/GiB
for mib in $rates_mib; do
  for tool in ours aria2c curl wget; do
    t="$tool-$mib"
    printf '%-12s %8.2f %13.3f %10.4f %10.2f\n' "$t" "$(col "$t" 1)" "$(col "$t" 2)" \
      "$(col "$t" 3)" "$(col "$t" 4)"
  done
done
echo
echo "ours beside each peer: achieved/set of both (1 = the set rate), and the CPU ratio ours/peer"
echo "(below 1 = ours is cheaper)"
printf '%-22s %8s %8s %10s\n' pair ours peer cpu_ratio
for mib in $rates_mib; do
  for peer in aria2c curl wget; do
    printf '%-22s %8.3f %8.3f %10s\n' "ours-$mib/$peer-$mib" "$(col "ours-$mib" 2)" \
      "$(col "$peer-$mib" 2)" \
      "$(echo "$(col "ours-$mib" 4) $(col "$peer-$mib" 4)" | awk '{ printf "%.2f", ($2 > 0) ? $1 / $2 : 0 }')"
  done
done
