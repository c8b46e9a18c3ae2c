#!/usr/bin/env bash
# Requests per second of the index page for a 1,000-image catalogue rendered
# with the shipped template, next to nginx serving the same rendered page as a
# static file, in one run on loopback.
#
#   bench/index_page.sh [imgserve-binary]     (default build/release/imgserve; `make build` makes it)
#
# ROUNDS (default 3) pairs of runs, each pair the two servers back to back;
# DURATION per run (default 10s). Prints every pair and the median ratio.
# TEMPLATE: another template file (default the shipped templates/index.html).
# CONNECTIONS: the keep-alive connections of each run, or a list of counts run
# one after the other ("1 4 64 256"; default 64); wrk's threads are at most that many.
#
# Needs wrk, nginx and python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
binary=$(realpath "${1:-$repo/build/release/imgserve}")
duration=${DURATION:-10s}
threads=${THREADS:-4}
images=${IMAGES:-1000}
rounds=${ROUNDS:-3}

[ -x "$binary" ] || { echo "build $binary first (make build)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers may run as another user
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"


"$here/watcher_make_tree.sh" "$tmp/images" "$images" >/dev/null
mkdir -p "$tmp/templates" "$tmp/www" "$tmp/logs"
cp "${TEMPLATE:-$repo/templates/index.html}" "$tmp/templates/index.html"

ours=$(free_port)
theirs=$(free_port)
(cd "$tmp" && exec "$binary" -port "$ours" -imageDir images -templateDir templates -dbFile metadata.db 2>"$tmp/ours.log") &
ours_pid=$!
pids+=($ours_pid)
wait_port "$ours"
curl -s "http://127.0.0.1:$ours/" -o "$tmp/www/index.html"
page_bytes=$(stat -c %s "$tmp/www/index.html")
rows=$(grep -c '<tr class="image">' "$tmp/www/index.html" || true)
[ -z "${SAVE_PAGE:-}" ] || cp "$tmp/www/index.html" "$SAVE_PAGE"
chmod -R a+rX "$tmp/www"

start_nginx "$tmp" "$theirs" "default_type text/html; root $tmp/www;"

rps() { awk '/Requests\/sec/ {print $2}'; }
requests() { awk '/requests in/ {print $1}'; }
# User plus system CPU time of the server so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$ours_pid/stat"; }
p99() { awk '/ 99%/ {print $2}'; }
run_wrk() { wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$1" > "$tmp/wrk.out"; cat "$tmp/wrk.out" >&2; echo "$(rps < "$tmp/wrk.out") $(p99 < "$tmp/wrk.out")"; }

for connections in ${CONNECTIONS:-64}; do
wrk_threads=$(( connections < threads ? connections : threads ))
echo "== index page: $images images ($rows rows, $page_bytes bytes), keep-alive, $connections connections, $duration, $rounds rounds"
# A short unmeasured run of each first: threads started, caches and TCP windows warm.
wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$ours/" >/dev/null
wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$theirs/index.html" >/dev/null
ratios=()
for round in $(seq "$rounds"); do
  t0=$(cpu_ticks)
  read -r a alat < <(run_wrk "http://127.0.0.1:$ours/")
  t1=$(cpu_ticks)
  served=$(requests < "$tmp/wrk.out")
  read -r b blat < <(run_wrk "http://127.0.0.1:$theirs/index.html")
  ratio=$(python3 -c "print(round($a/$b, 2))")
  ratios+=("$ratio")
  cpu=$(python3 -c "print(round(($t1-$t0)*1000/$(getconf CLK_TCK)/$served, 2))")
  echo "round $round: imgserve index page $a req/s (p99 $alat, CPU $cpu ms per page)   nginx static copy $b req/s (p99 $blat)   ratio $ratio"
done
echo "ratio, median of $rounds rounds: $(printf '%s\n' "${ratios[@]}" | sort -n | awk '{r[NR]=$1} END {print (NR % 2) ? r[(NR+1)/2] : (r[NR/2]+r[NR/2+1])/2}')"
done
