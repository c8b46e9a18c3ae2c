#!/usr/bin/env bash
# Slow readers next to nginx, in one run on loopback: CLIENTS connections
# (default 4,000) ask for a 64 MiB file with slowhttptest -X (a small
# advertised window, a few bytes read every few seconds) and hold on. While
# they do, the server's CPU and threads are sampled every second (nginx:
# master plus workers) and `/` and a 4 KiB download are probed every half
# second with curl. Each imgserve binary given is run in turn (a build of the
# old main first, say), then nginx on the same tree, each on a fresh start.
#
#   bench/slow_readers.sh [imgserve-binary ...]   (default build/release/imgserve)
#
# Environment: CLIENTS (4000), RATE (new connections a second, 1000),
# DURATION (s of each attack, 60), SLOW_READ (slowhttptest's window and read
# options, default "-w 1 -y 512 -n 1 -z 5", its own defaults), BENCH_DIR
# (default $TMPDIR or /tmp).
# Needs slowhttptest, nginx, curl, ss and python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
# Figures are over the hold, from 5 s after the last connection is made to 2 s
# before the attack ends; the peak of threads is over the whole attack, the
# ramp included (where each new client's handler waits for its count's commit).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$here/../build/release/imgserve")
clients=${CLIENTS:-4000}
rate=${RATE:-1000}
duration=${DURATION:-60}
# slowhttptest's own defaults: a window of 1 to 512 bytes, 5 bytes read a second.
SLOW_READ=${SLOW_READ:--w 1 -y 512 -n 1 -z 5}
for b in "${binaries[@]}"; do [ -x "$b" ] || { echo "no binary $b (make build)" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) >= clients + 256 )) || { echo "need $((clients + 256)) descriptors, have $(ulimit -n)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/slow-readers-XXXXXX")
chmod 755 "$work"
pids=()
. "$here/lib.sh"
clean_up_on_exit "$work"

variant=$work/images/qubrixa7/jammy/server
mkdir -p "$variant" "$work/templates" "$work/www"
cp "$here/../templates/index.html" "$work/templates/index.html"
head -c $((64 << 20)) /dev/urandom > "$variant/big.img.xz"
head -c 4096 /dev/urandom > "$variant/small.img.xz"
chmod -R a+rX "$work/images"
sync
cat "$variant"/*.img.xz > /dev/null  # in the page cache for every server
big=/download/qubrixa7/jammy/server/big.img.xz
small=/download/qubrixa7/jammy/server/small.img.xz
hold_from=$(( clients / rate + 5 ))
hold_to=$(( duration - 2 ))
tick=$(getconf CLK_TCK)

# CPU ticks (user + system) of a process and its children.
tree_ticks() {
  local t=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    t=$(( t + $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat" 2>/dev/null || echo 0) ))
  done
  echo $t
}
tree_threads() {
  local t=0 p
  for p in $1 $(pgrep -P "$1" || true); do t=$(( t + $(awk '/^Threads/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0) )); done
  echo $t
}
# Milliseconds of one GET, 10000 when it failed or took 10 s.
probe_ms() {
  local out
  out=$(curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}' "http://127.0.0.1:$1$2" || true)
  [ "${out%% *}" = 200 ] && python3 -c "print(round(${out#* } * 1000, 1))" || echo 10000
}

# attack NAME PORT PID: one run of slowhttptest against PORT, sampled; prints a table row.
attack() {
  local name=$1 port=$2 pid=$3 samples=$work/$1.samples probes=$work/$1.probes
  : > "$samples"; : > "$probes"
  timeout $(( duration + 30 )) slowhttptest -X -c "$clients" -r "$rate" $SLOW_READ -k 1 -p 10 \
    -l "$duration" -u "http://127.0.0.1:$port$big" > "$work/$name.slowhttptest" 2>&1 &
  local attacker=$!
  pids+=("$attacker")
  (
    while kill -0 "$attacker" 2>/dev/null; do
      echo "$(date +%s.%N) $(probe_ms "$port" /) $(probe_ms "$port" "$small")" >> "$probes"
      sleep 0.5
    done
  ) &
  local prober=$!
  pids+=("$prober")
  local start last now held
  start=$(date +%s.%N)
  last=$(tree_ticks "$pid")
  while kill -0 "$attacker" 2>/dev/null; do
    sleep 1
    now=$(tree_ticks "$pid")
    held=$(ss -Htn state established "( sport = :$port )" | wc -l)
    echo "$(date +%s.%N) $(( now - last )) $(tree_threads "$pid") $held" >> "$samples"
    last=$now
  done
  wait "$prober" 2>/dev/null || true
  python3 - "$name" "$start" "$hold_from" "$hold_to" "$tick" "$samples" "$probes" <<'PY'
import statistics, sys
name, start, lo, hi, tick = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def rows(path, lo=lo, hi=hi):
    out = []
    for line in open(path):
        f = line.split()
        if f and lo <= float(f[0]) - start <= hi:
            out.append([float(x) for x in f])
    return out
s, p = rows(sys.argv[6]), rows(sys.argv[7])
everything = rows(sys.argv[6], 0, 10**9)
if not s or not p:
    print(f"| {name} | no samples in the hold |"); sys.exit()
cpu = [r[1] * 100 / tick for r in s]
threads = [r[2] for r in s]
held = [r[3] for r in s]
def ms(values):
    bad = sum(1 for v in values if v >= 10000)
    return f"{statistics.median(values):.1f} / {max(values):.1f}" + (f" ({bad} failed)" if bad else "")
peak = int(max(r[2] for r in everything))
print(f"| {name} | {int(statistics.median(held))} | {statistics.median(cpu):.1f} % (max {max(cpu):.1f} %) "
      f"| {int(max(threads))} (peak {peak}) | {ms([r[1] for r in p])} | {ms([r[2] for r in p])} |")
PY
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $clients slow readers at $rate/s for $duration s;" \
     "goal: CPU < 5 %, threads <= $(( 4 * $(nproc) + 16 )), probes < 50 ms"
echo
echo "| server | connections held (median) | CPU, median of 1-s samples | threads, max in the hold (peak of the run) | \`/\` ms, median / max | 4 KiB ms, median / max |"
echo "|---|---|---|---|---|---|"
for binary in "${binaries[@]}"; do
  rm -f "$work/metadata.db"*
  port=$(free_port)
  (cd "$work" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db 2>"$work/server.log") &
  server=$!
  pids+=("$server")
  wait_port "$port" || { cat "$work/server.log" >&2; exit 1; }
  [ -s "$work/www/index.html" ] || curl -s "http://127.0.0.1:$port/" > "$work/www/index.html"
  attack "imgserve ($(basename "$binary"))" "$port" "$server"
  kill "$server"; wait "$server" 2>/dev/null || true
  sleep 2  # the attack's sockets leave TIME_WAIT behind
done
nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "root $work/www; location /download/ { alias $work/images/; }"
attack "nginx $(nginx -v 2>&1 | sed 's|.*/||')" "$nginx_port" "$nginx_pid"
