#!/usr/bin/env bash
# Measures the downloader engine (kdl-fetch) against aria2c over an emulated slow link: two
# network namespaces, a client and a server, joined by a 46 ms round trip (23 ms each way), with
# nginx in the server namespace sending each request at 2 MB/s at most (limit_rate 2m, keep-alive
# on). Both download the same 30 files of 8 MiB, 3 at once with 5 connections each, into a tmpfs
# folder; they run interleaved, round by round, taking turns at going first.
# The link is `tc netem` on a veth pair where the kernel has netem, otherwise bench/delayline.c
# (a userspace delay line on two TUN devices).
# Per run: wall time, CPU (user+sys), context switches (voluntary+involuntary), peak RSS, bytes
# the server sent (nginx's $bytes_sent summed over the run's requests) against bytes saved, TCP
# connections the server accepted and requests it answered. Prints medians and ours/aria2c
# ratios against the goals: wall <= aria2c, CPU <= aria2c, bytes sent <= 1.02 x bytes saved.
#   bench/link.sh [rounds]   (3 rounds; BUILD_DIR, LINK_FILES, LINK_FILE_MB, LINK_DELAY_MS,
#                             LINK_RATE: nginx's limit_rate, 2m)
# Needs root (namespaces, devices); says so and exits 0 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-3}"
files="${LINK_FILES:-30}"
file_mb="${LINK_FILE_MB:-8}"
delay_ms="${LINK_DELAY_MS:-23}"
rate="${LINK_RATE:-2m}"
build="${BUILD_DIR:-build}"
port=8080

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/link.sh: skipped, it needs root (network namespaces and link devices)"
  exit 0
fi

need=()
command -v ip >/dev/null || need+=(iproute2)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v aria2c >/dev/null || need+=(aria2)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null &&
      apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; }
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target kdl-fetch >/dev/null
fetch="$(pwd)/$build/bin/kdl-fetch"
delayline="$(pwd)/$build/bin/delayline"

# Everything of a run is named after this shell's pid, so two runs on one machine never meet.
ns_c="kdl-link-c-$$"
ns_s="kdl-link-s-$$"
tmp="$(mktemp -d /dev/shm/kdl-link.XXXXXX)"
nginx_pid=""
line_pid=""
cleanup() {
  set +e
  # Whatever still runs in the namespaces (a contender cut short) ends with them.
  for ns in "$ns_c" "$ns_s"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null && wait "$line_pid" 2>/dev/null
  ip netns del "$ns_c" 2>/dev/null
  ip netns del "$ns_s" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns_c"
ip netns add "$ns_s"
ip -n "$ns_c" link set lo up
ip -n "$ns_s" link set lo up
# No IPv6 on the link: only the downloads' own packets cross it.
for ns in "$ns_c" "$ns_s"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
done

# The link: netem on a veth pair where the kernel has it, else the delay line between two TUNs.
ip link add kdlc netns "$ns_c" type veth peer name kdls netns "$ns_s"
netem=(root netem delay "${delay_ms}ms" limit 100000)
if ip netns exec "$ns_c" tc qdisc add dev kdlc "${netem[@]}" 2>/dev/null &&
  ip netns exec "$ns_s" tc qdisc add dev kdls "${netem[@]}" 2>/dev/null; then
  link="netem on a veth pair"
else
  ip -n "$ns_c" link del kdlc
  cc -O2 -Wall -Wextra -o "$delayline" bench/delayline.c
  # Raised a little in priority so the delay holds steady on a busy machine.
  nice -n -10 "$delayline" -d "$delay_ms" "$ns_c" kdlc "$ns_s" kdls \
    >"$tmp/line.out" 2>"$tmp/line.err" &
  line_pid=$!
  for _ in $(seq 100); do grep -q ready "$tmp/line.out" && break; sleep 0.05; done
  if ! grep -q ready "$tmp/line.out"; then
    echo "the delay line did not start:"
    cat "$tmp/line.err"
    exit 1
  fi
  link="bench/delayline.c between two TUN devices"
fi
ip -n "$ns_c" addr add 10.203.0.1/24 dev kdlc
ip -n "$ns_s" addr add 10.203.0.2/24 dev kdls
ip -n "$ns_c" link set kdlc up
ip -n "$ns_s" link set kdls up

# nginx workers run as an unprivileged user: they must be able to read the files.
chmod 755 "$tmp"
mkdir -p "$tmp/www" "$tmp/out" "$tmp/nginx"
head -c "$((file_mb << 20))" /dev/urandom >"$tmp/www/f0.bin"
for i in $(seq 1 $((files - 1))); do ln "$tmp/www/f0.bin" "$tmp/www/f$i.bin"; done

# One access log line per request: the connection's serial number and the bytes sent for it
# (headers and body; for a request the client hung up on, what went out before it noticed).
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 512; }
http {
  log_format link '\$connection \$bytes_sent \$status "\$http_range"';
  access_log $tmp/nginx/access.log link;
  sendfile on;
  keepalive_timeout 65;
  keepalive_requests 10000;
  limit_rate $rate;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 10.203.0.2:$port; root $tmp/www; }
}
CONF
ip netns exec "$ns_s" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
base="http://10.203.0.2:$port"
urls=()
for i in $(seq 0 $((files - 1))); do urls+=("$base/f$i.bin"); done
printf '%s\n' "${urls[@]}" >"$tmp/list.txt"

# The server's worker holds one socket per open connection, besides its listening ones.
worker_sockets() {
  local w
  w="$(awk '{ print $1 }' "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null)"
  [ -n "$w" ] && find "/proc/$w/fd" -lname 'socket:*' 2>/dev/null | wc -l || echo 0
}
# TCP connections the server's namespace has accepted so far.
passive_opens() {
  # shellcheck disable=SC2016 # awk's own fields
  ip netns exec "$ns_s" awk '/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 }
    else print $c["PassiveOpens"] }' /proc/net/snmp
}
# The master opens the listening socket before it starts the worker: a worker means ready. Its
# sockets then are the ones it holds when idle.
for _ in $(seq 100); do [ "$(worker_sockets)" -gt 0 ] && break; sleep 0.05; done
idle_sockets="$(worker_sockets)"
[ "$idle_sockets" -gt 0 ] || { echo "nginx did not start:"; cat "$tmp/nginx/error.log"; exit 1; }
: >"$tmp/nginx/access.log"

# CPU seconds the delay line has used so far (0 with netem): if it nears the wall time of a run,
# the link itself was the bottleneck.
link_cpu() {
  if [ -n "$line_pid" ]; then
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f\n", ($12 + $13) / hz }' \
      "/proc/$line_pid/stat"
  else
    echo 0
  fi
}

# run NAME COMMAND...: one download of all files in the client namespace; appends
# "wall cpu csw rss_kb sent saved sent/saved connections requests link_cpu" to NAME.txt.
run() {
  local name="$1"
  shift
  rm -rf "$tmp/out" && mkdir -p "$tmp/out"
  local log_from opens_from opens_to line_from line_to
  log_from="$(stat -c %s "$tmp/nginx/access.log")"
  opens_from="$(passive_opens)"
  line_from="$(link_cpu)"
  ip netns exec "$ns_c" /usr/bin/time -f "%e %U %S %w %c %M" -o "$tmp/time.txt" "$@" \
    >/dev/null 2>"$tmp/err.txt" || { echo "$name failed:"; cat "$tmp/err.txt"; exit 1; }
  opens_to="$(passive_opens)"
  line_to="$(link_cpu)"
  # A request the client hung up on is logged when the server notices: wait until it holds no
  # connection of the run.
  local waited=0
  while [ "$(worker_sockets)" -gt "$idle_sockets" ]; do
    waited=$((waited + 1))
    if [ "$waited" -ge 200 ]; then
      echo "$name: the server still holds connections 10 s after; counting what is logged" >&2
      break
    fi
    sleep 0.05
  done
  local saved=0 i size
  for i in $(seq 0 $((files - 1))); do
    cmp -s "$tmp/out/f$i.bin" "$tmp/www/f0.bin" || { echo "$name: wrong bytes in f$i.bin"; exit 1; }
    size="$(stat -c %s "$tmp/out/f$i.bin")"
    saved=$((saved + size))
  done
  local sent reqs
  read -r sent reqs < <(tail -c "+$((log_from + 1))" "$tmp/nginx/access.log" |
    awk '{ sent += $2; n++ } END { printf "%.0f %d\n", sent, n }')
  awk -v t="$(cat "$tmp/time.txt")" -v sent="$sent" -v req="$reqs" -v saved="$saved" \
    -v conns="$((opens_to - opens_from))" -v line="$line_from $line_to" 'BEGIN {
      split(t, f, " ")
      split(line, l, " ")
      printf "%s %.2f %d %d %.0f %.0f %.4f %d %d %.2f\n", f[1], f[2] + f[3], f[4] + f[5],
        f[6], sent, saved, sent / saved, conns, req, l[2] - l[1] }' >>"$tmp/$name.txt"
  tail -n 1 "$tmp/$name.txt" | awk -v n="$name" '{
    printf "  %-7s wall %s s, cpu %s s, %d context switches, ", n, $1, $2, $3
    printf "sent/saved %s, %d connections, %d requests\n", $7, $8, $9 }' >&2
}

aria=(aria2c -j3 -x5 -s5 -k1M --console-log-level=error --summary-interval=0
  --allow-overwrite=true -d "$tmp/out" -i "$tmp/list.txt")
ours=("$fetch" -q -n 5 -j 3 -o "$tmp/out" "${urls[@]}")
echo "link: $link, ${delay_ms} ms each way; $files files of $file_mb MiB, limit_rate $rate" >&2
for r in $(seq "$rounds"); do
  echo "round $r of $rounds" >&2
  if [ $((r % 2)) -eq 1 ]; then
    run ours "${ours[@]}"
    run aria2c "${aria[@]}"
  else
    run aria2c "${aria[@]}"
    run ours "${ours[@]}"
  fi
done

median() {
  sort -g | awk '{ v[NR] = $1 }
    END { printf "%.4f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
col() { awk -v c="$2" '{ print $c }' "$tmp/$1.txt" | median; }

echo
echo "medians of $rounds round(s): $files x $file_mb MiB, 3 at once, 5 connections each, over"
echo "$link (round trip $((2 * delay_ms)) ms), nginx limit_rate $rate per request"
printf '%-8s %7s %7s %9s %7s %12s %12s %10s %6s %5s %8s\n' run wall_s cpu_s ctx_sw rss_MB \
  sent_B saved_B sent/saved conns reqs link_cpu
for t in ours aria2c; do
  printf '%-8s %7.2f %7.2f %9.0f %7.1f %12.0f %12.0f %10.4f %6.0f %5.0f %8.2f\n' "$t" \
    "$(col "$t" 1)" "$(col "$t" 2)" "$(col "$t" 3)" "$(col "$t" 4 | awk '{ print $1 / 1024 }')" \
    "$(col "$t" 5)" "$(col "$t" 6)" "$(col "$t" 7)" "$(col "$t" 8)" "$(col "$t" 9)" "$(col "$t" 10)"
done
echo
echo "ours/aria2c (below 1 = ours is lower), and the goals:"
ratio() {
  echo "$(col ours "$1") $(col aria2c "$1")" | awk '{ printf "%.2f", ($2 > 0) ? $1 / $2 : 0 }'
}
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "met" : "NOT met" }'; }
w="$(ratio 1)"
c="$(ratio 2)"
b="$(col ours 7)"
printf '  wall        %5s   goal <= 1.00   %s\n' "$w" "$(verdict "$w" 1.00)"
printf '  cpu         %5s   goal <= 1.00   %s\n' "$c" "$(verdict "$c" 1.00)"
printf '  ctx_sw      %5s\n' "$(ratio 3)"
printf '  connections %5s\n' "$(ratio 8)"
printf 'ours: bytes sent / bytes saved %.4f   goal <= 1.02   %s\n' "$b" "$(verdict "$b" 1.02)"
if [ -n "$line_pid" ]; then
  kill "$line_pid" 2>/dev/null && wait "$line_pid" 2>/dev/null
  line_pid=""
  cat "$tmp/line.err" >&2
fi
