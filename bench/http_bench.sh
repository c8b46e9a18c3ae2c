#!/usr/bin/env bash
# Requests per second and idle-connection memory of the HTTP layer, beside
# nginx serving the same bytes from a file, in one run on loopback.
#
#   bench/http_bench.sh [build-dir]      (default build/bench; `make bench` builds it)
#
# Environment: DURATION (default 10s), THREADS (wrk, 4), ROUNDS (same-run
# pairs, medians printed; default 1), IDLE_CONNECTIONS (default 10000; 0 skips).
# Needs wrk, nginx and python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
set -euo pipefail

build=${1:-build/bench}
server_bin=$build/bench/http_bench
duration=${DURATION:-10s}
threads=${THREADS:-4}
idle=${IDLE_CONNECTIONS:-10000}
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$server_bin" ] || { echo "build $server_bin first (make bench)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d)
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# nginx's memory is that of its workers together with the master.
rss_tree_kib() { local total=0; for p in $1 $(pgrep -P "$1" || true); do total=$((total + $(rss_kib "$p"))); done; echo $total; }

ours=$(free_port)
theirs=$(free_port)

mkdir -p "$tmp/www" "$tmp/logs"
head -c 4096 /dev/zero | tr '\0' x > "$tmp/www/4k"

"$server_bin" --serve "$ours" 2>"$tmp/ours.log" &
pids+=($!); ours_pid=$!
start_nginx "$tmp" "$theirs" "root $tmp/www;"
wait_port "$ours"

rps() { awk '/Requests\/sec/ {print $2}'; }
run_wrk() { wrk -t"$threads" -c64 -d"$duration" "$@" | tee -a "$tmp/wrk.log" | rps; }

rounds=${ROUNDS:-1}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# pair NAME [wrk options]: ROUNDS same-run pairs, each printed, then the medians.
pair() {
  local name=$1; shift
  local as=() bs=() rs=() a b
  echo "== $name, 64 connections, $duration, $rounds round(s)"
  for round in $(seq "$rounds"); do
    a=$(run_wrk "$@" "http://127.0.0.1:$ours/4k"); b=$(run_wrk "$@" "http://127.0.0.1:$theirs/4k")
    as+=("$a"); bs+=("$b"); rs+=("$(python3 -c "print(round($a/$b, 2))")")
    echo "round $round: imgserve http: $a req/s   nginx: $b req/s   ratio: $(python3 -c "print(round($a/$b, 2))")"
  done
  a=$(printf '%s\n' "${as[@]}" | median); b=$(printf '%s\n' "${bs[@]}" | median)
  echo "median: imgserve http: $a req/s   nginx: $b req/s   median ratio: $(printf '%s\n' "${rs[@]}" | median)"
}
echo "$(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
pair "4 KiB body, keep-alive"
pair "new connection per request (Connection: close)" -H "Connection: close"

[ "$idle" -gt 0 ] || exit 0
echo "== $idle idle keep-alive connections, each after one request"
measure_idle() {  # port pid-measure-function pid
  local port=$1 measure=$2 pid=$3 before after
  before=$($measure "$pid")
  mkfifo "$tmp/hold.$port"
  python3 "$here/http_idle.py" "$port" "$idle" /4k < "$tmp/hold.$port" > "$tmp/idle.$port" &
  local client=$!
  exec 4>"$tmp/hold.$port"
  for _ in $(seq 600); do grep -q ready "$tmp/idle.$port" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$($measure "$pid")
  exec 4>&-
  wait "$client" || true
  echo "$before $after"
}
read -r b0 b1 < <(measure_idle "$ours" rss_kib "$ours_pid")
read -r n0 n1 < <(measure_idle "$theirs" rss_tree_kib "$nginx_pid")
python3 - "$b0" "$b1" "$n0" "$n1" "$idle" <<'PY'
import sys
b0, b1, n0, n1, n = map(int, sys.argv[1:])
print(f"imgserve http: RSS {b0} -> {b1} KiB, {1024 * (b1 - b0) / n:.0f} bytes per connection")
print(f"nginx:         RSS {n0} -> {n1} KiB, {1024 * (n1 - n0) / n:.0f} bytes per connection")
PY
