#!/usr/bin/env bash
# Keep-alive requests per second of a 4 KiB file through the file responder
# (http_bench --serve, path "/file": the file is opened, checked and sent for
# every request), for one or more builds side by side, beside nginx serving
# the same bytes from a file, in one run on loopback. Rounds alternate between
# the servers (and their order); medians and each build's median ratio to
# nginx are printed.
#
#   bench/static_file.sh [label=]http_bench-binary...   (default build/bench/bench/http_bench)
#
# Environment: DURATION (default 5s), THREADS (wrk, 4), CONNECTIONS (64),
# ROUNDS (default 5). Needs wrk, nginx and python3. Besides requests per
# second, each run prints the server's CPU time (user + system, all threads;
# nginx's workers) per request, which the machine's other load disturbs less.
set -euo pipefail

duration=${DURATION:-5s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-5}
[ $# -gt 0 ] || set -- build/bench/bench/http_bench

tmp=$(mktemp -d)
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"

labels=() ports=() server_pids=()
for spec in "$@"; do
  label=${spec%%=*}; bin=${spec#*=}
  [ "$label" != "$spec" ] || label=$(basename "$(dirname "$(dirname "$(dirname "$bin")")")")
  [ -x "$bin" ] || { echo "no binary $bin (make bench)" >&2; exit 1; }
  port=$(free_port)
  "$bin" --serve "$port" 2>"$tmp/$label.log" &
  pids+=($!)
  wait_port "$port"
  # The answer must be the file, not an error page.
  curl -sf -o "$tmp/got" "http://127.0.0.1:$port/file" && [ "$(stat -c %s "$tmp/got")" = 4096 ] ||
    { echo "$label: /file does not answer the 4 KiB file" >&2; exit 1; }
  labels+=("$label"); ports+=("$port"); server_pids+=("${pids[-1]}")
done
mkdir -p "$tmp/www"
head -c 4096 /dev/zero | tr '\0' x > "$tmp/www/file"
theirs=$(free_port)
start_nginx "$tmp" "$theirs" "root $tmp/www;"

# CPU time (user + system, clock ticks) of a process and its children's
# threads: nginx's workers are its children.
cpu_ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo $total
}
# run URL PID: "req/s cpu-microseconds-per-request" of one wrk run.
run() {
  local before after out
  before=$(cpu_ticks "$2")
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" "$1")
  after=$(cpu_ticks "$2")
  python3 - "$out" "$before" "$after" "$(getconf CLK_TCK)" <<'PY'
import re, sys
out, before, after, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rate = float(re.search(r"Requests/sec:\s*([0-9.]+)", out).group(1))
count = int(re.search(r"(\d+) requests in", out).group(1))
print(f"{rate:.0f} {(after - before) / hz * 1e6 / count:.2f}")
PY
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "$(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== 4 KiB file, keep-alive, $connections connections, $threads wrk threads, $duration, $rounds rounds"
declare -A results ratios cpus
# Odd rounds run nginx first and the builds in the order given, even rounds
# the other way round, so that no server always runs on the warmest or the
# busiest moment of a round.
order=("${!labels[@]}")
for round in $(seq "$rounds"); do
  declare -A got=()
  run_nginx() { got[nginx]=$(run "http://127.0.0.1:$theirs/file" "$nginx_pid"); }
  run_build() { got[$1]=$(run "http://127.0.0.1:${ports[$1]}/file" "${server_pids[$1]}"); }
  if [ $((round % 2)) = 1 ]; then
    run_nginx
    for i in "${order[@]}"; do run_build "$i"; done
  else
    for ((k = ${#order[@]} - 1; k >= 0; k--)); do run_build "${order[$k]}"; done
    run_nginx
  fi
  read -r n ncpu <<< "${got[nginx]}"
  results[nginx]+="$n "
  cpus[nginx]+="$ncpu "
  line="round $round: nginx $n ($ncpu us)"
  for i in "${order[@]}"; do
    read -r r rcpu <<< "${got[$i]}"
    results[${labels[$i]}]+="$r "
    cpus[${labels[$i]}]+="$rcpu "
    ratios[${labels[$i]}]+="$(python3 -c "print(round($r/$n, 3))") "
    line+="   ${labels[$i]} $r ($rcpu us)"
  done
  echo "$line   (load $(cut -d' ' -f1 /proc/loadavg))"
  unset got
done
echo "median: nginx $(printf '%s\n' ${results[nginx]} | median) req/s, $(printf '%s\n' ${cpus[nginx]} | median) us CPU per request"
for label in "${labels[@]}"; do
  echo "median: $label $(printf '%s\n' ${results[$label]} | median) req/s, $(printf '%s\n' ${cpus[$label]} | median) us CPU per request, median ratio to nginx $(printf '%s\n' ${ratios[$label]} | median)"
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
