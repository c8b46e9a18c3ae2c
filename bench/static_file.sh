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
# ROUNDS (default 5). Needs wrk, nginx and python3.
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

labels=() ports=()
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
  labels+=("$label"); ports+=("$port")
done
mkdir -p "$tmp/www"
head -c 4096 /dev/zero | tr '\0' x > "$tmp/www/file"
theirs=$(free_port)
start_nginx "$tmp" "$theirs" "root $tmp/www;"

rps() { wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "$(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== 4 KiB file, keep-alive, $connections connections, $threads wrk threads, $duration, $rounds rounds"
declare -A results ratios
# Odd rounds run nginx first and the builds in the order given, even rounds
# the other way round, so that no server always runs on the warmest or the
# busiest moment of a round.
order=("${!labels[@]}")
for round in $(seq "$rounds"); do
  declare -A got=()
  run_nginx() { got[nginx]=$(rps "http://127.0.0.1:$theirs/file"); }
  if [ $((round % 2)) = 1 ]; then
    run_nginx
    for i in "${order[@]}"; do got[$i]=$(rps "http://127.0.0.1:${ports[$i]}/file"); done
  else
    for ((k = ${#order[@]} - 1; k >= 0; k--)); do i=${order[$k]}; got[$i]=$(rps "http://127.0.0.1:${ports[$i]}/file"); done
    run_nginx
  fi
  n=${got[nginx]}
  results[nginx]+="$n "
  line="round $round: nginx $n"
  for i in "${order[@]}"; do
    r=${got[$i]}
    results[${labels[$i]}]+="$r "
    ratios[${labels[$i]}]+="$(python3 -c "print(round($r/$n, 3))") "
    line+="   ${labels[$i]} $r"
  done
  echo "$line   (load $(cut -d' ' -f1 /proc/loadavg))"
  unset got
done
echo "median: nginx $(printf '%s\n' ${results[nginx]} | median) req/s"
for label in "${labels[@]}"; do
  echo "median: $label $(printf '%s\n' ${results[$label]} | median) req/s, median ratio to nginx $(printf '%s\n' ${ratios[$label]} | median)"
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
