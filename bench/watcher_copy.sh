#!/usr/bin/env bash
# A large copy into the image tree while the service runs: does the change
# watcher keep up with the kernel's queue, and what does following the copy cost?
#
#   bench/watcher_copy.sh [LABEL=BINARY ...]     (default: current=build/release/imgserve)
#   ROUNDS=3 COUNT=400000 bench/watcher_copy.sh before=/tmp/old/imgserve after=build/release/imgserve
#
# Each round starts each binary afresh on a small tree on the same disk as the
# repository (under build/), waits until its watcher reports a probe file,
# then runs `dd if=/dev/zero of=ROOT/b/c/v/big.bin bs=4k count=COUNT` (about
# 1.6 GB by default) and waits for the rescan that follows. It does so twice:
# "new", big.bin made by dd (its directory's watch reports every write), and
# "watched", big.bin made first and rescanned, so that as the last change of
# its burst it has a watch of its own and every write makes two records that
# the kernel cannot merge (what a copy that outlasts the quiet period meets). Reported per run:
# the queue overflow lines the service logged, the CPU time of the whole
# process during the copy and its rescan (the service is otherwise idle: no
# requests), the CPU time of its busiest thread (the one that drains the
# inotify queue), and how long dd took. Binaries alternate within a round, so
# machine noise falls on both alike; compare medians.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-3}
count=${COUNT:-400000}
[ $# -gt 0 ] || set -- "current=$here/../build/release/imgserve"

pids=()
work=$(mktemp -d "$here/../build/watcher-copy-XXXXXX")
source "$here/lib.sh"
clean_up_on_exit "$work"

ticks=$(getconf CLK_TCK)
# utime + stime of a /proc stat line, in clock ticks (fields 14 and 15; the
# command name in parentheses may hold spaces, so count from its end).
cpu_of() { sed 's/.*) //' "$1" 2>/dev/null | awk '{print $12 + $13}'; }
threads_cpu() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(cpu_of "$t/stat")"; done; }

run_one() {
  local label=$1 binary=$2 scenario=$3
  local dir=$work/$label
  rm -rf "$dir"
  mkdir -p "$dir/images/b/c/v" "$dir/templates"
  printf '{{range $b := .Boards}}{{range index $.Images $b}}{{.FileName}}\n{{end}}{{end}}' > "$dir/templates/index.html"
  local port
  port=$(free_port)
  (cd "$dir" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile db 2> log) &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  # The watcher starts beside the listener: wait until it reports a change.
  local i=0
  until grep -q "probe-$i" "$dir/log" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 50 ] || { echo "$label: the watcher never reported a probe" >&2; return 1; }
    touch "$dir/images/probe-$i"
    sleep 0.2
  done
  sleep 2.5  # the probe's own rescan
  if [ "$scenario" = watched ]; then
    touch "$dir/images/b/c/v/big.bin"
    sleep 3  # its rescan, then its own watch
  fi
  local scans_before
  scans_before=$(grep -c "이미지 목록 갱신 완료" "$dir/log")

  local cpu_before threads_before start end
  cpu_before=$(cpu_of /proc/$pid/stat)
  threads_before=$(threads_cpu $pid)
  start=$(date +%s.%N)
  dd if=/dev/zero of="$dir/images/b/c/v/big.bin" bs=4k count="$count" status=none
  end=$(date +%s.%N)
  # The copy's rescan comes 2 s after its last qualifying change.
  for _ in $(seq 100); do
    [ "$(grep -c "이미지 목록 갱신 완료" "$dir/log")" -gt "$scans_before" ] && break
    sleep 0.1
  done
  sleep 2.5
  local cpu_after threads_after
  cpu_after=$(cpu_of /proc/$pid/stat)
  threads_after=$(threads_cpu $pid)
  local busiest
  busiest=$(join <(sort <<<"$threads_before") <(sort <<<"$threads_after") | awk '{d = $3 - $2; if (d > m) m = d} END {print m + 0}')
  local overflows
  overflows=$(grep -c "inotify event queue overflowed" "$dir/log" || true)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  printf '%-8s %-8s overflow lines %3d   process CPU %6.2f s   busiest thread %6.2f s   dd %5.2f s\n' \
    "$label" "$scenario" "$overflows" "$(echo "($cpu_after - $cpu_before) / $ticks" | bc -l)" \
    "$(echo "$busiest / $ticks" | bc -l)" "$(echo "$end - $start" | bc -l)"
  rm -rf "$dir"
}

for round in $(seq "$rounds"); do
  echo "round $round"
  for scenario in new watched; do
    for spec in "$@"; do
      run_one "${spec%%=*}" "$(realpath "${spec#*=}")" "$scenario"
    done
  done
done
