#!/usr/bin/env bash
# System calls and instructions per keep-alive request of a 4 KiB answer, the
# HTTP layer's bench server next to nginx serving the same bytes from a file:
#   - `strace -c -f` attached to the server during a fixed number of requests
#     (wrk with few connections; strace slows the server, so only the counts
#     are read, never the times);
#   - the same counted from the kernel's syscall tracepoints with perf stat
#     under wrk -c64 (nothing slowed: the figures of full load), and at each
#     count of LOAD_CONNECTIONS;
#   - `perf stat -e instructions:u,instructions:k,task-clock` over a wrk run
#     without strace: instructions per request where the machine counts them
#     (not in most virtual machines), and CPU time per request.
#
#   bench/syscalls_per_request.sh [build-dir ...]   (default build/bench; `make bench` builds it)
#
# With several builds (before and after, say) each is measured in the same run.
# The system calls are counted for keep-alive requests and for a new
# connection per request (Connection: close).
#
# Environment: DURATION (perf run, default 5s), CONNECTIONS (strace and perf
# runs, default 8), LOAD_CONNECTIONS (tracepoint runs, keep-alive; a list,
# default 64).
set -euo pipefail

builds=("${@:-build/bench}")
duration=${DURATION:-5s}
connections=${CONNECTIONS:-8}
load_connections=${LOAD_CONNECTIONS:-64}
for build in "${builds[@]}"; do
  [ -x "$build/bench/http_bench" ] || { echo "build $build/bench/http_bench first (make bench)" >&2; exit 1; }
done
for tool in wrk nginx strace perf; do command -v $tool >/dev/null || { echo "$tool is missing" >&2; exit 1; }; done

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"

theirs=$(free_port)
mkdir -p "$tmp/www"
head -c 4096 /dev/zero | tr '\0' x > "$tmp/www/4k"
chmod -R a+rX "$tmp/www"
ours_ports=() ours_pids=()
for build in "${builds[@]}"; do
  port=$(free_port)
  "$build/bench/http_bench" --serve "$port" 2>"$tmp/ours.$port.log" &
  pids+=($!); ours_pids+=($!); ours_ports+=("$port")
  wait_port "$port"
done
start_nginx "$tmp" "$theirs" "root $tmp/www;"
# nginx's work is done by its workers; every worker is traced.
workers() { pgrep -P "$nginx_pid" | paste -sd, -; }

requests_of() { awk '/requests in/ {print $1}'; }

# syscalls NAME PORT PIDS [wrk options]: traced wrk run; prints the per-request table.
syscalls() {
  local name=$1 port=$2 pidlist=$3 args=()
  shift 3
  for p in ${pidlist//,/ }; do args+=(-p "$p"); done
  strace -c -f -o "$tmp/strace.${name//[^A-Za-z0-9]/_}" "${args[@]}" &
  local tracer=$!
  sleep 1
  local n
  n=$(wrk -t2 -c"$connections" -d3s "$@" "http://127.0.0.1:$port/4k" | requests_of)
  kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
  python3 - "$name" "$n" "$tmp/strace.${name//[^A-Za-z0-9]/_}" <<'PY'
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
  perf stat -x, -e instructions:u,instructions:k,task-clock -p "$pidlist" -o "$tmp/perf.${name//[^A-Za-z0-9]/_}" &
  local stat=$!
  sleep 0.5
  local n
  n=$(wrk -t2 -c"$connections" -d"$duration" "http://127.0.0.1:$port/4k" | requests_of)
  kill -INT "$stat"; wait "$stat" 2>/dev/null || true
  python3 - "$name" "$n" "$tmp/perf.${name//[^A-Za-z0-9]/_}" <<'PY'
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

# tracepoints NAME PORT PIDS CONNECTIONS [wrk options]: system calls per
# request under wrk with that many connections from the kernel's syscall
# tracepoints (perf stat; nothing is slowed, so the figures are those of full
# load), where the kernel has them.
tracepoints() {
  local name=$1 port=$2 pidlist=$3 c=$4 file="$tmp/trace.${1//[^A-Za-z0-9]/_}"
  shift 4
  local t=$((c < 4 ? c : 4))
  perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_futex,syscalls:sys_enter_recvfrom,syscalls:sys_enter_readv,syscalls:sys_enter_sendmsg,syscalls:sys_enter_writev \
    -p "$pidlist" -o "$file" 2>/dev/null &
  local stat=$!
  sleep 0.5
  local n
  n=$(wrk -t"$t" -c"$c" -d3s "$@" "http://127.0.0.1:$port/4k" | requests_of)
  kill -INT "$stat"; wait "$stat" 2>/dev/null || true
  python3 - "$name" "$n" "$file" <<'PY'
import sys
name, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
counts = {}
for line in open(path):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].isdigit():
        counts[f[2].split(":")[-1].replace("sys_enter_", "")] = int(f[0])
if "sys_enter" not in counts:
    print(f"{name}: syscall tracepoints not available here")
else:
    parts = ", ".join(f"{k} {v / n:.3f}" for k, v in counts.items() if k != "sys_enter")
    print(f"{name}: {n} requests, {counts['sys_enter'] / n:.2f} system calls per request ({parts})")
PY
}

echo "== 4 KiB keep-alive answer, $connections connections, $(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
name_of() { [ ${#builds[@]} -gt 1 ] && echo "imgserve ($1)" || echo imgserve; }
threads_of() { ps -L -o tid= -p "$1" | paste -sd, - | tr -d ' '; }
for i in "${!builds[@]}"; do wrk -t2 -c"$connections" -d1s "http://127.0.0.1:${ours_ports[$i]}/4k" >/dev/null; done
wrk -t2 -c"$connections" -d1s "http://127.0.0.1:$theirs/4k" >/dev/null
for i in "${!builds[@]}"; do syscalls "$(name_of "${builds[$i]}")" "${ours_ports[$i]}" "$(threads_of "${ours_pids[$i]}")"; done
syscalls nginx "$theirs" "$(workers)"
echo "== the same, a new connection per request (Connection: close)"
for i in "${!builds[@]}"; do
  syscalls "$(name_of "${builds[$i]}")" "${ours_ports[$i]}" "$(threads_of "${ours_pids[$i]}")" -H "Connection: close"
done
syscalls nginx "$theirs" "$(workers)" -H "Connection: close"
for c in $load_connections; do
  echo "== system calls under wrk -c$c, keep-alive"
  for i in "${!builds[@]}"; do tracepoints "$(name_of "${builds[$i]}")" "${ours_ports[$i]}" "${ours_pids[$i]}" "$c"; done
  tracepoints nginx "$theirs" "$(workers)" "$c"
done
echo "== system calls under wrk -t4 -c64, a new connection per request"
for i in "${!builds[@]}"; do
  tracepoints "$(name_of "${builds[$i]}")" "${ours_ports[$i]}" "${ours_pids[$i]}" 64 -H "Connection: close"
done
tracepoints nginx "$theirs" "$(workers)" 64 -H "Connection: close"
echo "== instructions and CPU time, keep-alive"
for i in "${!builds[@]}"; do instructions "$(name_of "${builds[$i]}")" "${ours_ports[$i]}" "${ours_pids[$i]}"; done
instructions nginx "$theirs" "$(workers)"
