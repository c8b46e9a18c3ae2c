#!/usr/bin/env bash
# Requests per second of the index page for a 1,000-image catalogue rendered
# with the shipped template, next to nginx serving the same rendered page as a
# static file, in one run on loopback.
#
#   bench/index_page.sh [imgserve-binary ...]   (default build/release/imgserve; `make build` makes it)
#
# ROUNDS (default 3) rounds of runs, each round nginx and every binary back to
# back (the binaries' order turns round by round, so none always runs right
# after nginx); DURATION per run (default 10s). Prints every run and, for each
# binary, the median ratio to nginx of its rounds. Each run also gives the
# server's CPU time per page (user plus system time over the pages it served;
# for nginx its master and workers) and wrk's own CPU time per page: wrk
# receives every byte too, and with enough connections it is the limit.
# TEMPLATE: another template file (default the shipped templates/index.html).
# CONNECTIONS: the keep-alive connections of each run, or a list of counts run
# one after the other ("1 4 64 256"; default 64); wrk's threads are at most that many.
# With several binaries every one renders the same page (checked byte for byte
# but for the Date).
#
# Needs wrk, nginx and python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
binaries=()
for b in "${@:-$repo/build/release/imgserve}"; do
  binaries+=("$(realpath "$b")")
  [ -x "${binaries[-1]}" ] || { echo "build ${binaries[-1]} first (make build)" >&2; exit 1; }
done
duration=${DURATION:-10s}
threads=${THREADS:-4}
images=${IMAGES:-1000}
rounds=${ROUNDS:-3}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers may run as another user
pids=()
. "$(dirname "$0")/lib.sh"
clean_up_on_exit "$tmp"

"$here/watcher_make_tree.sh" "$tmp/images" "$images" >/dev/null
mkdir -p "$tmp/templates" "$tmp/www" "$tmp/logs"
cp "${TEMPLATE:-$repo/templates/index.html}" "$tmp/templates/index.html"

# Every binary serves from a directory of its own (its own database), on its own port.
ports=()
server_pids=()
for i in "${!binaries[@]}"; do
  dir="$tmp/s$i"
  mkdir -p "$dir"
  port=$(free_port)
  (cd "$dir" && exec "${binaries[$i]}" -port "$port" -imageDir "$tmp/images" -templateDir "$tmp/templates" \
    -dbFile metadata.db 2>"$dir/log") &
  server_pids+=($!)
  pids+=($!)
  ports+=("$port")
done
# The page is final once every image's digest is on it: the same page for 2 s
# (the digester hashes the tree after the first scan; a page that changed
# during a run would be rendered again and differ from nginx's copy).
for port in "${ports[@]}"; do
  wait_port "$port"
  previous=""
  same=0
  for _ in $(seq 240); do
    page=$(curl -s "http://127.0.0.1:$port/" | sha256sum)
    if [ "$page" = "$previous" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -lt 4 ] || break
    previous=$page
    sleep 0.5
  done
done
curl -s "http://127.0.0.1:${ports[0]}/" -o "$tmp/www/index.html"
for port in "${ports[@]:1}"; do
  curl -s "http://127.0.0.1:$port/" | cmp -s - "$tmp/www/index.html" || echo "warning: the page from port $port differs"
done
page_bytes=$(stat -c %s "$tmp/www/index.html")
rows=$(grep -c '<tr class="image">' "$tmp/www/index.html" || true)
[ -z "${SAVE_PAGE:-}" ] || cp "$tmp/www/index.html" "$SAVE_PAGE"
chmod -R a+rX "$tmp/www"

theirs=$(free_port)
start_nginx "$tmp" "$theirs" "default_type text/html; root $tmp/www;"

rps() { awk '/Requests\/sec/ {print $2}'; }
requests() { awk '/requests in/ {print $1}'; }
p99() { awk '/ 99%/ {print $2}'; }
# User plus system CPU time so far of the processes given, in clock ticks.
cpu_ticks() { local sum=0 p; for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$sum"; }
nginx_processes() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }
tick=$(getconf CLK_TCK)
# run URL PID... : one measured run; prints "req/s p99 server-ms-per-page wrk-ms-per-page".
run() {
  local url=$1
  shift
  local t0 t1
  t0=$(cpu_ticks "$@")
  /usr/bin/time -f "%U %S" -o "$tmp/wrk.time" \
    wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$url" > "$tmp/wrk.out"
  t1=$(cpu_ticks "$@")
  cat "$tmp/wrk.out" >&2
  python3 - "$(rps < "$tmp/wrk.out")" "$(p99 < "$tmp/wrk.out")" "$(requests < "$tmp/wrk.out")" "$t0" "$t1" "$tick" \
    $(cat "$tmp/wrk.time") <<'PY'
import sys
rps, p99, served, t0, t1, tick, wu, ws = sys.argv[1:9]
served = int(served)
print(rps, p99, round((int(t1) - int(t0)) * 1000 / int(tick) / served, 3), round((float(wu) + float(ws)) * 1000 / served, 3))
PY
}
median() { sort -n | awk '{r[NR]=$1} END {print (NR % 2) ? r[(NR+1)/2] : (r[NR/2]+r[NR/2+1])/2}'; }

for connections in ${CONNECTIONS:-64}; do
  wrk_threads=$(( connections < threads ? connections : threads ))
  echo "== index page: $images images ($rows rows, $page_bytes bytes), keep-alive, $connections connections, $duration, $rounds rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
  # A short unmeasured run of each first: threads started, caches and TCP windows warm.
  wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$theirs/index.html" >/dev/null
  for port in "${ports[@]}"; do wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$port/" >/dev/null; done
  declare -A ratios=()
  for round in $(seq "$rounds"); do
    read -r b blat bcpu bwrk < <(run "http://127.0.0.1:$theirs/index.html" $(nginx_processes))
    echo "round $round: nginx static copy $b req/s (p99 $blat, CPU $bcpu ms per page, wrk $bwrk ms per page)"
    n=${#binaries[@]}
    for k in $(seq 0 $((n - 1))); do
      i=$(( (k + round - 1) % n ))
      read -r a alat acpu awrk < <(run "http://127.0.0.1:${ports[$i]}/" "${server_pids[$i]}")
      ratio=$(python3 -c "print(round($a/$b, 2))")
      ratios[$i]="${ratios[$i]:-} $ratio"
      label=imgserve
      [ "$n" -eq 1 ] || label="imgserve[$i] $(basename "$(dirname "$(dirname "${binaries[$i]}")")")/$(basename "$(dirname "${binaries[$i]}")")"
      echo "round $round: $label index page $a req/s (p99 $alat, CPU $acpu ms per page, wrk $awrk ms per page)   ratio $ratio"
    done
  done
  for i in "${!binaries[@]}"; do
    label=""
    [ "${#binaries[@]}" -eq 1 ] || label=" of ${binaries[$i]}"
    echo "ratio$label, median of $rounds rounds: $(printf '%s\n' ${ratios[$i]} | median)"
  done
  unset ratios
  # Every run must have served nginx's page: one that changed meanwhile (a
  # digest that joined late) would make the ratios compare different pages.
  for port in "${ports[@]}"; do
    curl -s "http://127.0.0.1:$port/" | cmp -s - "$tmp/www/index.html" ||
      echo "warning: the page from port $port changed during the runs; its ratios compare different pages"
  done
done
