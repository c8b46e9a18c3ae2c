#!/usr/bin/env bash
# The service's first scan of a large tree, next to the find+cat walk over the
# same sidecars in the same run, and the service's resident memory once it
# serves that catalogue.
#
#   bench/first_scan.sh [imgserve-binary]   (default build/release/imgserve)
#
# The tree is IMAGES (default 100,000) images with their .md5sum sidecars
# (watcher_make_tree.sh: 10 boards x 3 codenames x 10 variants) and a count row
# in the database for every image. Each of ROUNDS (default 3) rounds times
# `find ROOT -name '*.md5sum' -exec cat {} + >/dev/null` and then the service
# from its start until it accepts a connection (the first scan is almost all of
# it: nothing is served before the scan has ended), and reads the service's
# VmRSS 2 s later. Files are in the page cache for both. Prints every round and
# the medians, with the machine's load at the start.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../build/release/imgserve}")
images=${IMAGES:-100000}
rounds=${ROUNDS:-3}
[ -x "$binary" ] || { echo "build $binary first (make build)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: WITH_BENCH_TOOLS=1 scripts/install-deps" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/first-scan-XXXXXX")
pids=()
. "$here/lib.sh"
clean_up_on_exit "$work"

echo "== first scan: making $images images ..." >&2
"$here/watcher_make_tree.sh" "$work/images" "$images"
mkdir -p "$work/templates"
echo index > "$work/templates/index.html"
(cd "$work" && find images -name '*.img.xz' -printf '/download/%P\n' |
  awk 'BEGIN {print "BEGIN;"; print "CREATE TABLE IF NOT EXISTS downloads (path TEXT PRIMARY KEY, count INTEGER NOT NULL DEFAULT 0);"}
       {gsub("\x27", "\x27\x27"); printf "INSERT INTO downloads VALUES (\x27%s\x27, %d);\n", $0, NR} END {print "COMMIT;"}' |
  sqlite3 metadata.db)
find "$work/images" > /dev/null; find "$work/images" -name '*.md5sum' -exec cat {} + > /dev/null  # page cache

now_ms() { date +%s%3N; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "== first scan of $images images with sidecars and counts, $(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
walks=(); scans=(); rss=()
for round in $(seq "$rounds"); do
  t0=$(now_ms); find "$work/images" -name '*.md5sum' -exec cat {} + > /dev/null; t1=$(now_ms)
  walk=$((t1 - t0))
  port=$(free_port)
  t0=$(now_ms)
  (cd "$work" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db 2>"$work/server.log") &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 6000); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.005; done
  t1=$(now_ms)
  scan=$((t1 - t0))
  sleep 2
  r=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  walks+=("$walk"); scans+=("$scan"); rss+=("$r")
  echo "round $round: imgserve start to serving $scan ms (RSS then $((r / 1024)) MiB)   find+cat $walk ms   ratio $(python3 -c "print(f'{$scan/$walk:.2f}')")"
done
a=$(printf '%s\n' "${scans[@]}" | median); b=$(printf '%s\n' "${walks[@]}" | median); r=$(printf '%s\n' "${rss[@]}" | median)
echo "median: imgserve $a ms   find+cat $b ms   ratio $(python3 -c "print(f'{$a/$b:.2f}')")   RSS $((r / 1024)) MiB ($((r * 1024 / images)) bytes per image)"
