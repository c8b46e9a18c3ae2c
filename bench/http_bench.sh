#!/usr/bin/env bash
# Requests per second and idle-connection memory of the HTTP layer, beside
# nginx serving the same bytes from a file, in one run on loopback.
#
#   bench/http_bench.sh [build-dir] [other-build-dir ...]
#                         (default build/bench; `make bench` builds it)
#
# With more than one build, each build's http_bench runs in the same rounds
# (before and after, say); every ratio is to nginx's figure of that round.
# Besides the rate, each run prints the server's CPU time per request
# (utime + stime of the process; nginx: its workers) and its context switches
# per request (voluntary + involuntary, summed over its threads), the fair
# measures when wrk shares the processors.
#
# Environment: DURATION (default 10s), THREADS (wrk, 4), ROUNDS (same-run
# pairs, medians printed; default 1), IDLE_CONNECTIONS (default 10000; 0 skips).
# Needs wrk, nginx and python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
set -euo pipefail

builds=("${@:-build/bench}")
duration=${DURATION:-10s}
threads=${THREADS:-4}
idle=${IDLE_CONNECTIONS:-10000}
here=$(cd "$(dirname "$0")" && pwd)

for build in "${builds[@]}"; do
  [ -x "$build/bench/http_bench" ] || { echo "build $build/bench/http_bench first (make bench)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d)
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# nginx's memory is that of its workers together with the master.
rss_tree_kib() { local total=0; for p in $1 $(pgrep -P "$1" || true); do total=$((total + $(rss_kib "$p"))); done; echo $total; }
# CPU clock ticks (user + system) of the processes in a comma list.
cpu_ticks() { local total=0 p; for p in ${1//,/ }; do total=$((total + $(cut -d')' -f2 "/proc/$p/stat" | awk '{print $12 + $13}'))); done; echo $total; }
# Context switches of every thread of the processes in a comma list.
switches() {
  local p
  for p in ${1//,/ }; do cat /proc/"$p"/task/*/status 2>/dev/null || true; done |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}

mkdir -p "$tmp/www" "$tmp/logs"
head -c 4096 /dev/zero | tr '\0' x > "$tmp/www/4k"

names=() ports=() watched=()
for build in "${builds[@]}"; do
  port=$(free_port)
  "$build/bench/http_bench" --serve "$port" 2>"$tmp/ours.$port.log" &
  pids+=($!)
  names+=("imgserve http ($build)"); ports+=("$port"); watched+=("$!")
  wait_port "$port"
done
ours_pid=${watched[0]}
ours=${ports[0]}
theirs=$(free_port)
start_nginx "$tmp" "$theirs" "root $tmp/www;"
names+=("nginx"); ports+=("$theirs"); watched+=("$(pgrep -P "$nginx_pid" | paste -sd, -)")
[ ${#builds[@]} -gt 1 ] || names[0]="imgserve http"

rounds=${ROUNDS:-1}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# measure INDEX [wrk options]: one wrk run against server INDEX; prints
# "req/s cpu-us-per-request switches-per-request".
measure() {
  local i=$1; shift
  local pidlist=${watched[$i]} hz c0 s0 out
  hz=$(getconf CLK_TCK)
  c0=$(cpu_ticks "$pidlist"); s0=$(switches "$pidlist")
  out=$(wrk -t"$threads" -c64 -d"$duration" "$@" "http://127.0.0.1:${ports[$i]}/4k" | tee -a "$tmp/wrk.log")
  python3 - "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '/requests in/ {print $1}' <<<"$out")" \
    "$(( $(cpu_ticks "$pidlist") - c0 ))" "$(( $(switches "$pidlist") - s0 ))" "$hz" <<'PY'
import sys
rate, n, ticks, switches, hz = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print(f"{rate:.0f} {1e6 * ticks / hz / n:.2f} {switches / n:.3f}")
PY
}
# pair NAME [wrk options]: ROUNDS rounds of every server, each printed, then the medians.
pair() {
  local name=$1; shift
  local i round line last=$(( ${#names[@]} - 1 ))
  echo "== $name, 64 connections, $duration, $rounds round(s)"
  rm -f "$tmp/pair"
  for round in $(seq "$rounds"); do
    for i in "${!names[@]}"; do
      line=$(measure "$i" "$@")
      echo "$round $i $line" >> "$tmp/pair"
    done
    for i in "${!names[@]}"; do
      python3 - "$tmp/pair" "$round" "$i" "$last" "${names[$i]}" <<'PY'
import sys
path, rnd, i, last, name = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
rows = {(f[0], f[1]): f[2:] for f in (l.split() for l in open(path))}
rate, cpu, sw = rows[(rnd, i)]
ratio = "" if i == last else f"   ratio: {float(rate) / float(rows[(rnd, last)][0]):.2f}"
print(f"round {rnd}: {name}: {rate} req/s, {cpu} us CPU, {sw} switches per request{ratio}")
PY
    done
  done
  python3 - "$tmp/pair" "$last" "${names[@]}" <<'PY'
import sys, statistics
path, last, names = sys.argv[1], sys.argv[2], sys.argv[3:]
rows = [l.split() for l in open(path)]
nginx = {r[0]: float(r[2]) for r in rows if r[1] == last}
for i, name in enumerate(names):
    mine = [r for r in rows if r[1] == str(i)]
    med = lambda k: statistics.median(float(r[k]) for r in mine)
    ratio = "" if str(i) == last else f"   median ratio: {statistics.median(float(r[2]) / nginx[r[0]] for r in mine):.2f}"
    print(f"median: {name}: {med(2):.0f} req/s, {med(3):.2f} us CPU, {med(4):.3f} switches per request{ratio}")
PY
}
echo "$(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
pair "4 KiB body, keep-alive"
pair "new connection per request (Connection: close)" -H "Connection: close"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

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
