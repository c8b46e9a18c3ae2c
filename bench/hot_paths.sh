#!/usr/bin/env bash
# Every hot-path benchmark in one session, each next to nginx (or the find+cat
# walk, or the plain SQLite writer) in the same run: the index page, the
# engine's uncached render, the index handler rendered and kept, small
# answers (rates, system calls and CPU per request), big downloads, the first scan and
# the counted route at 64 and 256 connections.
#
#   bench/hot_paths.sh [build-dir]   (default build/bench: `make bench`; holds imgserve and bench/)
#
# ROUNDS (default 3) and DURATION (s, default 10) go to every script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build/bench}")
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
echo "# hot paths, $(date -u '+%F %T') UTC, $(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg), binary $build/imgserve"
ROUNDS=$rounds DURATION=${duration}s "$here/index_page.sh" "$build/imgserve" 2>/dev/null
"$build/bench/template_bench" --benchmark_filter='BM_ParseAndExecute' --benchmark_repetitions="$rounds" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|^BM' || true
[ ! -x "$build/bench/index_page_bench" ] || "$build/bench/index_page_bench" --benchmark_repetitions="$rounds" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median' || true
ROUNDS=$rounds DURATION=${duration}s IDLE_CONNECTIONS=0 "$here/http_bench.sh" "$build"
"$here/syscalls_per_request.sh" "$build" 2>/dev/null || true
ROUNDS=$rounds DURATION=$duration "$here/big_download.sh" "$build/imgserve"
ROUNDS=$rounds "$here/first_scan.sh" "$build/imgserve" 2>/dev/null
"$build/bench/scan_bench" --benchmark_filter='(BM_ScanWithStore|BM_ScanWithCountTable|BM_FindCatSidecars)/100000' \
  --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median' || true
CONNECTIONS="64 256" KINDS=whole DURATION=$duration BIG_DURATION=0 "$here/count_load.sh" "$build/imgserve" "$build/bench/store_bench"
echo "# done $(date -u '+%F %T') UTC, load: $(cut -d' ' -f1-3 /proc/loadavg)"
