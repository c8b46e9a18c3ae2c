#!/usr/bin/env bash
# The download route under load, every request counted, next to nginx serving
# the same tree and to the raw single-writer upsert rate of the same disk, all
# in one run:
#   - a 4 KiB file whole, as a 304 (If-Modified-Since) and as one range, with
#     wrk -c64 on keep-alive connections: requests/s, p99 latency, and the
#     store's count for the path against the requests wrk completed;
#   - a 1 GiB random file with 1 and with 16 connections: throughput.
#
#   bench/count_load.sh [binary [store_bench]]
#     binary       default build/release/imgserve
#     store_bench  default <binary's build dir>/bench/store_bench (a build with -DIMGSERVE_BENCH=ON)
#
# Environment: DURATION (s, 4 KiB runs, default 30), CONNECTIONS (the 4 KiB
# runs' connection counts, default "64"; e.g. "64 256"), KINDS (default
# "whole 304 range"), BIG_DURATION (s, 1 GiB runs, default 15; 0 skips them),
# THREADS (wrk threads, default 4), BENCH_DIR (where the tree and both
# databases go, default $TMPDIR or /tmp).
set -euo pipefail

binary=$(realpath "${1:-build/release/imgserve}")
store_bench=${2:-$(dirname "$binary")/bench/store_bench}
duration=${DURATION:-30}
big_duration=${BIG_DURATION:-15}
connection_counts=${CONNECTIONS:-64}
kinds=${KINDS:-whole 304 range}
threads=${THREADS:-4}
for tool in wrk nginx sqlite3 curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: WITH_BENCH_TOOLS=1 scripts/install-deps" >&2; exit 1; }
done
[ -x "$store_bench" ] || { echo "no $store_bench: build with -DIMGSERVE_BENCH=ON or pass its path" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/count-load-XXXXXX")
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$work"

small=/download/bench/four-kib.img.xz
big=/download/bench/one-gib.img.xz
mkdir -p "$work/images/bench" "$work/templates"
echo index > "$work/templates/index.html"
head -c 4096 /dev/urandom > "$work/images/bench/four-kib.img.xz"
[ "$big_duration" = 0 ] || head -c $((1 << 30)) /dev/urandom > "$work/images/bench/one-gib.img.xz"
# Written back now, not during the runs: the write-back would hold up the
# store's syncs behind it.
sync


port=$(free_port)
(cd "$work" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db 2>"$work/server.log") &
pids+=($!)
wait_port "$port" || { cat "$work/server.log" >&2; exit 1; }

nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "location /download/ { alias $work/images/; }" || exit 1

stored() { sqlite3 "$work/metadata.db" ".timeout 5000" "SELECT coalesce(sum(count), 0) FROM downloads WHERE path = '$1'"; }

# The raw single-writer rate on the same disk, before the load runs.
raw=$(STORE_BENCH_DIR=$work "$store_bench" --benchmark_filter=raw_sqlite_single_writer --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; print(round(json.load(sys.stdin)["benchmarks"][0]["items_per_second"]))')

lm=$(curl -sI "http://127.0.0.1:$port$small" | tr -d '\r' | sed -n 's/^Last-Modified: //Ip')

# run NAME PORT PATH CONNECTIONS SECONDS [HEADER]: one wrk run; sets rps, p99, done_requests, transfer.
run() {
  local name=$1 p=$2 path=$3 c=$4 d=$5 header=${6:-}
  local args=(-t "$(( c < threads ? c : threads ))" -c "$c" -d "${d}s" --latency --timeout 60s)
  [ -n "$header" ] && args+=(-H "$header")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$p$path")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  transfer=$(awk '/Transfer\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  done_requests=$(awk '/requests in/ {print $1}' <<<"$out")
  local errors
  errors=$(awk '/Socket errors|Non-2xx/ {printf "%s; ", $0}' <<<"$out")
  printf '%-26s %10s req/s  p99 %8s  %10s/s  %s\n' "$name" "$rps" "$p99" "$transfer" "${errors:-}"
}

echo "$(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg); tree and databases in $work ($(df --output=fstype "$work" | tail -1) on $(df --output=source "$work" | tail -1))"
echo "raw single-writer upserts (store_bench, same disk): $raw/s; 10x target: $((raw * 10)) req/s"
echo
for c in $connection_counts; do
echo "4 KiB, wrk -c$c -d${duration}s, keep-alive"
for kind in $kinds; do
  header=
  [ "$kind" = 304 ] && header="If-Modified-Since: $lm"
  [ "$kind" = range ] && header="Range: bytes=0-99"
  before=$(stored "$small")
  run "imgserve $kind" "$port" "$small" "$c" "$duration" "$header"
  sleep 1  # requests cut by wrk's end may still be committing
  after=$(stored "$small")
  counted=$((after - before))
  lost=$(( done_requests > counted ? done_requests - counted : 0 ))
  printf '%-26s wrk completed %s, store counted %s (cut at the end: %s), lost %s, %.1fx raw\n' "" \
    "$done_requests" "$counted" "$((counted - done_requests))" "$lost" "$(python3 -c "print($rps / $raw)")"
  run "nginx $kind" "$nginx_port" "$small" "$c" "$duration" "$header"
done
done
[ "$big_duration" = 0 ] || {
echo
echo "1 GiB random file, wrk -d${big_duration}s"
for c in 1 16; do
  run "imgserve $c stream(s)" "$port" "$big" "$c" "$big_duration"
  run "nginx $c stream(s)" "$nginx_port" "$big" "$c" "$big_duration"
done
}
echo
echo "count failures in the service's log: $(grep -c 'DB 카운트 업데이트 실패' "$work/server.log" || true)"
echo "integrity_check: $(sqlite3 "$work/metadata.db" 'PRAGMA integrity_check')"
