#!/usr/bin/env bash
# Throughput of the download route under wrk, next to nginx serving the same
# tree when nginx is installed.
#
#   bench/download_throughput.sh [binary]    (default build/release/imgserve)
#
# Environment: DURATION (s, default 10), CONNECTIONS (64), THREADS (4).
set -euo pipefail

binary=${1:-build/release/imgserve}
binary=$(realpath "$binary")
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}
command -v wrk >/dev/null || { echo "wrk is missing: WITH_BENCH_TOOLS=1 scripts/install-deps" >&2; exit 1; }

work=$(mktemp -d)
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$work"

mkdir -p "$work/images/bench" "$work/templates"
echo index > "$work/templates/index.html"
head -c $((1 << 20)) /dev/urandom > "$work/images/bench/one-mib.img.xz"
head -c 4096 /dev/urandom > "$work/images/bench/four-kib.img.xz"


port=$(free_port)
(cd "$work" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db 2>"$work/server.log") &
pids+=($!)
wait_port "$port" || { cat "$work/server.log" >&2; exit 1; }

nginx_port=
if command -v nginx >/dev/null; then
  nginx_port=$(free_port)
  start_nginx "$work/nginx" "$nginx_port" "location /download/ { alias $work/images/; }" || nginx_port=
fi

lm=$(curl -sI "http://127.0.0.1:$port/download/bench/four-kib.img.xz" | tr -d '\r' | sed -n 's/^Last-Modified: //Ip')

run() {  # name port path [header]
  local name=$1 p=$2 path=$3 header=${4:-}
  local args=(-t "$threads" -c "$connections" -d "${duration}s" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$p$path")
  local rps transfer p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  transfer=$(awk '/Transfer\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s %12s/s  p99 %s\n' "$name" "$rps" "$transfer" "$p99"
}

echo "wrk -t$threads -c$connections -d${duration}s, keep-alive, $(nproc) CPUs"
for target in imgserve nginx; do
  p=$port
  if [ "$target" = nginx ]; then
    [ -n "$nginx_port" ] || continue
    p=$nginx_port
  fi
  run "$target 1 MiB whole" "$p" /download/bench/one-mib.img.xz
  run "$target 4 KiB whole" "$p" /download/bench/four-kib.img.xz
  run "$target 4 KiB 304" "$p" /download/bench/four-kib.img.xz "If-Modified-Since: $lm"
  run "$target 4 KiB range 0-99" "$p" /download/bench/four-kib.img.xz "Range: bytes=0-99"
done
if command -v sqlite3 >/dev/null; then
  echo "counted by imgserve: $(sqlite3 "$work/metadata.db" 'SELECT SUM(count) FROM downloads')"
fi
