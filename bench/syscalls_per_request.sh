#!/usr/bin/env bash
# System calls and instructions per keep-alive request of a 4 KiB answer, the
# HTTP layer's bench server next to nginx serving the same bytes from a file:
#   - `strace -c -f` attached to the server during a fixed number of requests
#     (wrk with few connections; strace slows the server, so only the counts
#     are read, never the times);
#   - `perf stat -e instructions:u,instructions:k,task-clock` over a wrk run
#     without strace: instructions per request where the machine counts them
#     (not in most virtual machines), and CPU time per request.
#
#   bench/syscalls_per_request.sh [build-dir]   (default build/bench; `make bench` builds it)
#
# Environment: DURATION (perf run, default 5s), CONNECTIONS (default 8).
set -euo pipefail

build=${1:-build/bench}
server_bin=$build/bench/http_bench
duration=${DURATION:-5s}
connections=${CONNECTIONS:-8}
[ -x "$server_bin" ] || { echo "build $server_bin first (make bench)" >&2; exit 1; }
for tool in wrk nginx strace perf; do command -v $tool >/dev/null || { echo "$tool is missing" >&2; exit 1; }; done

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"

ours=$(free_port)
theirs=$(free_port)
mkdir -p "$tmp/www"
head -c 4096 /dev/zero | tr '\0' x > "$tmp/www/4k"
chmod -R a+rX "$tmp/www"
"$server_bin" --serve "$ours" 2>"$tmp/ours.log" &
ours_pid=$!
pids+=("$ours_pid")
start_nginx "$tmp" "$theirs" "root $tmp/www;"
wait_port "$ours"
# nginx's work is done by its workers; every worker is traced.
workers() { pgrep -P "$nginx_pid" | paste -sd, -; }

requests_of() { awk '/requests in/ {print $1}'; }

# syscalls NAME PORT PIDS: traced wrk run; prints the per-request table.
syscalls() {
  local name=$1 port=$2 pidlist=$3 args=()
  for p in ${pidlist//,/ }; do args+=(-p "$p"); done
  strace -c -f -o "$tmp/strace.$name" "${args[@]}" &
  local tracer=$!
  sleep 1
  local n
  n=$(wrk -t2 -c"$connections" -d3s "http://127.0.0.1:$port/4k" | requests_of)
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  python3 - "$name" "$n" "$tmp/strace.$name" <<'PY'
import sys
name, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = []
for line in open(path):
    f = line.split()
    if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
        calls = int(f[3]); rows.append((calls, f[-1]))
total = sum(c for c, _ in rows)
top = ", ".join(f"{s} {c / n:.2f}" for c, s in sorted(rows, reverse=True)[:6])
print(f"{name}: {n} requests, {total / n:.2f} system calls per request ({top})")
PY
}

# instructions NAME PORT PIDS: instructions and CPU time per request.
instructions() {
  local name=$1 port=$2 pidlist=$3
  perf stat -x, -e instructions:u,instructions:k,task-clock -p "$pidlist" -o "$tmp/perf.$name" &
  local stat=$!
  sleep 0.5
  local n
  n=$(wrk -t2 -c"$connections" -d"$duration" "http://127.0.0.1:$port/4k" | requests_of)
  kill -INT "$stat"; wait "$stat" 2>/dev/null || true
  python3 - "$name" "$n" "$tmp/perf.$name" <<'PY'
import sys
name, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
counts = {}
for line in open(path):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].replace(".", "").isdigit():
        counts[f[2]] = float(f[0])
u, k = counts.get("instructions:u", 0), counts.get("instructions:k", 0)
ms = counts.get("task-clock", 0)
text = f"{u / n:,.0f} user + {k / n:,.0f} kernel instructions" if u else "instructions not counted here"
print(f"{name}: {n} requests, {text}, {1000 * ms / n:.2f} us of CPU per request")
PY
}

echo "== 4 KiB keep-alive answer, $connections connections, $(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
wrk -t2 -c"$connections" -d1s "http://127.0.0.1:$ours/4k" >/dev/null
wrk -t2 -c"$connections" -d1s "http://127.0.0.1:$theirs/4k" >/dev/null
syscalls imgserve "$ours" "$(ps -L -o tid= -p "$ours_pid" | paste -sd, - | tr -d ' ')"
syscalls nginx "$theirs" "$(workers)"
instructions imgserve "$ours" "$ours_pid"
instructions nginx "$theirs" "$(workers)"
