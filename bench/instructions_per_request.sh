#!/usr/bin/env bash
# User-space instructions per keep-alive request of a 4 KiB answer, counted by
# valgrind's callgrind (for machines whose perf cannot count instructions):
# the HTTP layer's bench server and nginx (one worker, no master process)
# each serve REQUESTS requests on one kept-alive connection after a warm-up;
# only those are counted (start-up and shutdown left out). The kernel's part
# is not counted: see syscalls_per_request.sh.
#
#   bench/instructions_per_request.sh [build-dir]   (default build/bench)
#
# Environment: REQUESTS (default 2000). Needs valgrind, nginx and python3.
set -euo pipefail

build=${1:-build/bench}
server_bin=$build/bench/http_bench
requests=${REQUESTS:-2000}
[ -x "$server_bin" ] || { echo "build $server_bin first (make bench)" >&2; exit 1; }
for tool in valgrind callgrind_control nginx python3; do
  command -v $tool >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"
mkdir -p "$tmp/www" "$tmp/logs"
head -c 4096 /dev/zero | tr '\0' x > "$tmp/www/4k"
chmod -R a+rX "$tmp/www"

# client PORT COUNT: COUNT requests for /4k on one connection, each read whole.
client() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
request = b"GET /4k HTTP/1.1\r\nHost: b\r\n\r\n"
for _ in range(count):
    s.sendall(request)
    data = b""
    while True:
        data += s.recv(65536)
        head = data.find(b"\r\n\r\n")
        if head < 0:
            continue
        length = int(data[:head].lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        if len(data) >= head + 4 + length:
            break
s.close()
PY
}

# instructions NAME PORT COMMAND...: the server's instructions per request
# over REQUESTS requests after a warm-up (callgrind_control dumps the counts
# at the start and at the end of the counted requests).
instructions() {
  local name=$1 port=$2
  shift 2
  local out="$tmp/callgrind.$name"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$out.log" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  client "$port" 200
  callgrind_control -d "$pid" >/dev/null 2>&1
  client "$port" "$requests"
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill -KILL "$pid"; wait "$pid" 2>/dev/null || true
  local total
  total=$(awk '/^summary:|^totals:/ {print $2; exit}' "$out.2")
  python3 -c "print(f'$name: {$total / $requests:,.0f} instructions per request')"
}

ours=$(free_port)
theirs=$(free_port)
cat > "$tmp/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000000;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$theirs; root $tmp/www; }
}
CONF

echo "== user-space instructions per 4 KiB keep-alive request (callgrind), $requests requests on one connection, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
instructions imgserve "$ours" "$server_bin" --serve "$ours"
instructions nginx "$theirs" nginx -p "$tmp" -c "$tmp/nginx.conf"
