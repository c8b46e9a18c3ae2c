#!/usr/bin/env bash
# The service's first scan of a large tree, next to the find+cat walk over the
# same sidecars in the same run, the service's resident memory once it serves
# that catalogue, and how long until every image's digest is on the page.
#
#   bench/first_scan.sh [imgserve-binary ...]   (default build/release/imgserve)
#
# The tree is IMAGES (default 100,000) images with their .md5sum sidecars
# (watcher_make_tree.sh: 10 boards x 3 codenames x 10 variants), a count row
# in the database for every image and, unless DIGESTS=0, a stored digest row
# for every image that still matches its file (a restart: nothing to hash).
# Each of ROUNDS (default 3) rounds times
# `find ROOT -name '*.md5sum' -exec cat {} + >/dev/null` and then each binary
# in turn, on a fresh copy of the database: from its start until it accepts a
# connection, its VmRSS then, 2 s later and 2 s after every digest has joined
# (and its peak, VmHWM), and from its start until the page shows a
# digest for every image (the page is polled every 50 ms for up to JOIN_WAIT
# seconds, default 30; "-" for a binary without digests or beyond the wait).
# Files are in the page cache for all. Prints every round and the medians per
# binary, with the machine's load at the start.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binaries=()
for b in "${@:-$here/../build/release/imgserve}"; do
  [ -x "$b" ] || { echo "build $b first (make build)" >&2; exit 1; }
  binaries+=("$(realpath "$b")")
done
images=${IMAGES:-100000}
rounds=${ROUNDS:-3}
digests=${DIGESTS:-1}
join_wait=${JOIN_WAIT:-30}
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: WITH_BENCH_TOOLS=1 scripts/install-deps" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/first-scan-XXXXXX")
pids=()
. "$here/lib.sh"
clean_up_on_exit "$work"

echo "== first scan: making $images images ..." >&2
"$here/watcher_make_tree.sh" "$work/images" "$images"
mkdir -p "$work/templates"
# One "." per image whose digest is not yet known, then "done".
printf '%s' '{{range .Boards}}{{range index $.Images .}}{{if .SHA256}}{{else}}.{{end}}{{end}}{{end}}done' \
  > "$work/templates/index.html"
(cd "$work" && find images -name '*.img.xz' -printf '/download/%P\n' |
  awk 'BEGIN {print "BEGIN;"; print "CREATE TABLE IF NOT EXISTS downloads (path TEXT PRIMARY KEY, count INTEGER NOT NULL DEFAULT 0);"}
       {gsub("\x27", "\x27\x27"); printf "INSERT INTO downloads VALUES (\x27%s\x27, %d);\n", $0, NR} END {print "COMMIT;"}' |
  sqlite3 metadata.db)
if [ "$digests" = 1 ]; then
  # Every image is the two bytes "xz": one piece, no decodable stream.
  sum=$(printf 'xz' | sha256sum | cut -c1-64)
  (cd "$work" && find images -name '*.img.xz' -printf '/download/%P\t%s\t%T@\n' |
    awk -F '\t' -v sum="$sum" '
      BEGIN {print "BEGIN;"; print "CREATE TABLE IF NOT EXISTS digests (path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime INTEGER NOT NULL, sha256 TEXT NOT NULL, pieces BLOB NOT NULL, extract_size INTEGER, extract_sha256 TEXT);"}
      {split($3, t, "."); ns = t[1] substr(t[2] "000000000", 1, 9); gsub("\x27", "\x27\x27", $1)
       printf "INSERT INTO digests VALUES (\x27%s\x27, %d, %s, \x27%s\x27, X\x27%s\x27, NULL, NULL);\n", $1, $2, ns, sum, sum}
      END {print "COMMIT;"}' |
    sqlite3 metadata.db)
fi
cp "$work/metadata.db" "$work/metadata.db.orig"
find "$work/images" > /dev/null; find "$work/images" -name '*.md5sum' -exec cat {} + > /dev/null  # page cache

now_ms() { date +%s%3N; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "== first scan of $images images with sidecars, counts$([ "$digests" = 1 ] && echo " and stored digests"), $(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A scans first rss peaks joins ratios settles
walks=()
for round in $(seq "$rounds"); do
  t0=$(now_ms); find "$work/images" -name '*.md5sum' -exec cat {} + > /dev/null; t1=$(now_ms)
  walk=$((t1 - t0))
  walks+=("$walk")
  echo "round $round: find+cat $walk ms (load $(cut -d' ' -f1 /proc/loadavg))"
  for i in "${!binaries[@]}"; do
    binary=${binaries[$i]}
    cp "$work/metadata.db.orig" "$work/metadata.db"; rm -f "$work/metadata.db-wal" "$work/metadata.db-shm"
    port=$(free_port)
    t0=$(now_ms)
    (cd "$work" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db 2>"$work/server.log") &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 6000); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.005; done
    t1=$(now_ms)
    scan=$((t1 - t0))
    r0=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")  # the scan's catalogue, before the digests join
    joined=-
    until_ms=$((t0 + join_wait * 1000))
    while [ "$(now_ms)" -lt "$until_ms" ]; do
      if [ "$(curl -s "http://127.0.0.1:$port/")" = done ]; then joined=$(($(now_ms) - t0)); break; fi
      sleep 0.05
    done
    sleep $(python3 -c "print(max(0, 2 - ($(now_ms) - $t1) / 1000))")
    r=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    # Settled: 2 s after every digest is on the page (a first start ends its
    # hashing long after the 2 s above).
    settled=-
    if [ "$joined" != - ]; then
      sleep $(python3 -c "print(max(0, 2 - ($(now_ms) - $t0 - $joined) / 1000))")
      settled=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    fi
    h=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    scans[$i]+="$scan "; first[$i]+="$r0 "; rss[$i]+="$r "; peaks[$i]+="$h "; joins[$i]+="$joined "; settles[$i]+="$settled "
    ratios[$i]+="$(python3 -c "print(f'{$scan/$walk:.2f}')") "
    echo "  $binary: start to serving $scan ms, ratio $(python3 -c "print(f'{$scan/$walk:.2f}')"), RSS then $((r0 / 1024)) MiB, 2 s later $((r / 1024)) MiB, 2 s after every digest joined $([ "$settled" = - ] && echo - || echo "$((settled / 1024)) MiB") (peak $((h / 1024)) MiB), every digest on the page at $joined ms"
  done
done
b=$(printf '%s\n' "${walks[@]}" | median)
echo "median find+cat $b ms"
for i in "${!binaries[@]}"; do
  a=$(printf '%s\n' ${scans[$i]} | median); q=$(printf '%s\n' ${ratios[$i]} | median); r=$(printf '%s\n' ${rss[$i]} | median)
  h=$(printf '%s\n' ${peaks[$i]} | median); f=$(printf '%s\n' ${first[$i]} | median)
  j=$(printf '%s\n' ${joins[$i]} | grep -v -- - | median || true)
  [ -n "$(printf '%s\n' ${joins[$i]} | grep -v -- -)" ] || j=-
  s=$(printf '%s\n' ${settles[$i]} | grep -v -- - | median || true)
  [ -n "$(printf '%s\n' ${settles[$i]} | grep -v -- -)" ] && s="$((s / 1024)) MiB" || s=-
  echo "median ${binaries[$i]}: start to serving $a ms   ratio to find+cat $q   RSS serving $((f / 1024)) MiB, 2 s later $((r / 1024)) MiB ($((r * 1024 / images)) bytes per image, peak $((h / 1024)) MiB), 2 s after every digest joined $s   every digest on the page ${j:--} ms"
done
