#!/usr/bin/env bash
# The counted download route of several builds side by side: in each round
# every binary in turn, each on a fresh database and each right after a
# measure of the plain single-writer upsert rate of the disk (store_bench), with wrk on keep-alive connections
# asking for one 4 KiB file whole; after each run the store's count for the
# path is checked against the requests wrk completed. Rounds alternate the
# binaries, and the medians over the rounds close the report.
#
#   bench/count_compare.sh store_bench binary...
#
# Environment: ROUNDS (default 3), DURATION (s per run, default 10),
# CONNECTIONS (default "64 256"), THREADS (wrk threads, default 4), BENCH_DIR
# (where the tree and the databases go, default $TMPDIR or /tmp).
set -euo pipefail

store_bench=$(realpath "$1")
shift
binaries=()
for b in "$@"; do binaries+=("$(realpath "$b")"); done
[ ${#binaries[@]} -gt 0 ] || { echo "usage: $0 store_bench binary..." >&2; exit 2; }
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
connection_counts=${CONNECTIONS:-64 256}
threads=${THREADS:-4}
for tool in wrk sqlite3 curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: WITH_BENCH_TOOLS=1 scripts/install-deps" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/count-compare-XXXXXX")
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$work"

small=/download/bench/four-kib.img.xz
mkdir -p "$work/images/bench" "$work/templates"
echo index > "$work/templates/index.html"
head -c 4096 /dev/urandom > "$work/images/bench/four-kib.img.xz"
sync

raw_rate() {
  STORE_BENCH_DIR=$work "$store_bench" --benchmark_filter=raw_sqlite_single_writer --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["benchmarks"][0]["items_per_second"]))'
}

# One line per run: round, binary index, connections, req/s, p99 (ms), raw rate, counted - completed.
results=$work/results
: > "$results"
echo "$(nproc) CPUs; tree and databases in $work ($(df --output=fstype "$work" | tail -1) on $(df --output=source "$work" | tail -1))"
for i in "${!binaries[@]}"; do echo "binary $i: ${binaries[$i]}"; done
for round in $(seq "$rounds"); do
  echo
  echo "round $round"
  for i in "${!binaries[@]}"; do
    raw=$(raw_rate)
    echo "  load $(cut -d' ' -f1-3 /proc/loadavg), raw single-writer upserts $raw/s"
    rm -f "$work"/metadata.db*
    port=$(free_port)
    (cd "$work" && exec "${binaries[$i]}" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db 2>"$work/server-$i.log") &
    server=$!
    pids+=("$server")
    wait_port "$port" || { cat "$work/server-$i.log" >&2; exit 1; }
    curl -s -o /dev/null "http://127.0.0.1:$port$small"
    for c in $connection_counts; do
      before=$(sqlite3 "$work/metadata.db" ".timeout 5000" "SELECT coalesce(sum(count), 0) FROM downloads WHERE path = '$small'")
      out=$(wrk -t "$(( c < threads ? c : threads ))" -c "$c" -d "${duration}s" --latency --timeout 60s "http://127.0.0.1:$port$small")
      sleep 1  # requests cut by wrk's end may still be committing
      after=$(sqlite3 "$work/metadata.db" ".timeout 5000" "SELECT coalesce(sum(count), 0) FROM downloads WHERE path = '$small'")
      rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
      p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
      completed=$(awk '/requests in/ {print $1}' <<<"$out")
      errors=$(awk '/Socket errors|Non-2xx/ {printf "%s; ", $0}' <<<"$out")
      extra=$(( after - before - completed ))
      printf '  binary %d, -c%-4s %10.0f req/s  p99 %7.2f ms  %5.1fx raw  counted - completed: %s %s\n' \
        "$i" "$c" "$rps" "$p99" "$(python3 -c "print($rps / $raw)")" "$extra" "${errors:-}"
      echo "$round $i $c $rps $p99 $raw $extra" >> "$results"
    done
    kill "$server"
    wait "$server" 2>/dev/null || true
    echo "  binary $i: count failures in its log $(grep -c 'DB 카운트 업데이트 실패' "$work/server-$i.log" || true)," \
      "integrity_check $(sqlite3 "$work/metadata.db" 'PRAGMA integrity_check')"
  done
done
echo
echo "medians over $rounds rounds (x raw: each run against the raw rate measured just before it):"
python3 - "$results" <<'PY'
import statistics, sys, collections
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    r, b, c, rps, p99, raw, extra = line.split()
    runs[(int(b), int(c))].append((float(rps), float(p99), float(rps) / float(raw), int(extra)))
for (b, c), v in sorted(runs.items()):
    print(f"  binary {b}, -c{c:<4} {statistics.median(x[0] for x in v):10.0f} req/s  p99 {statistics.median(x[1] for x in v):7.2f} ms"
          f"  {statistics.median(x[2] for x in v):5.1f}x raw  (counted - completed, min {min(x[3] for x in v)})")
PY
