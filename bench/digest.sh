#!/usr/bin/env bash
# The digester's cost, in one run:
#   1. throughput on one 1 GiB .img.xz next to `sha256sum FILE` and
#      `xz -dc FILE | sha256sum` on the same file (page cache warm for all);
#   2. download throughput of a 1 GiB image while the digester hashes other
#      images, next to the same with every digest already known;
#   3. requests per second of /api/images.json next to the index page on the
#      1,000-image tree.
#
#   bench/digest.sh [imgserve-binary] [digest_bench-binary]
#     (defaults build/release/imgserve and build/bench/bench/digest_bench:
#      `make build` and `make bench` make them)
#
# ROUNDS (default 3) rounds of each part, medians printed; DURATION per wrk run
# (default 10s). Needs xz, curl, wrk, python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
binary=$(realpath "${1:-$repo/build/release/imgserve}")
bench=$(realpath "${2:-$repo/build/bench/bench/digest_bench}")
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
[ -x "$binary" ] || { echo "build $binary first (make build)" >&2; exit 1; }
[ -x "$bench" ] || { echo "build $bench first (make bench)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
. "$here/lib.sh"
clean_up_on_exit "$tmp"

median() { sort -n | awk '{r[NR]=$1} END {print (NR % 2) ? r[(NR+1)/2] : (r[NR/2]+r[NR/2+1])/2}'; }
seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }

# A disk image as they come: stretches of data between long runs of zeros,
# compressed with xz's default preset (single-threaded, as images are built).
# About 1 GiB compressed.
make_image() {
  python3 - "$1" "$2" <<'PY'
import os, sys
out, mib = sys.argv[1], int(sys.argv[2])
with open(out, 'wb') as f:
    for i in range(mib):
        f.write(os.urandom(1 << 20) if i % 4 != 3 else bytes(1 << 20))
PY
}
echo "== making the images (a few minutes)" >&2
mkdir -p "$tmp/images/qubrixa7/jammy/server" "$tmp/images/qubrixb3/noble/desktop"
make_image "$tmp/raw.img" 1400
xz -T0 -6 -c "$tmp/raw.img" > "$tmp/images/qubrixa7/jammy/server/big.img.xz"
rm -f "$tmp/raw.img"
big="$tmp/images/qubrixa7/jammy/server/big.img.xz"
# Work for the digester during the download runs: three more such images.
for n in 1 2 3; do cp "$big" "$tmp/images/qubrixb3/noble/desktop/other-$n.img.xz"; done
size=$(stat -c %s "$big")
echo "image: $size bytes compressed, $(xz -l --robot "$big" | awk '/^totals/ {print $5}') bytes decompressed"

echo "== 1. digester throughput (one thread) next to the system tools, $rounds rounds"
cat "$big" > /dev/null
for round in $(seq "$rounds"); do
  s=$(seconds sha256sum "$big")
  p=$(seconds sh -c "xz -dc '$big' | sha256sum")
  d=$(DIGEST_FILE="$big" "$bench" --benchmark_format=json 2>/dev/null | python3 -c 'import json,sys; print(round(json.load(sys.stdin)["benchmarks"][0]["real_time"]/1000, 2))')
  echo "round $round: sha256sum ${s}s   xz -dc | sha256sum ${p}s   both, one after the other $(python3 -c "print(round($s+$p,2))")s   digester ${d}s   ratio (both / digester) $(python3 -c "print(round(($s+$p)/$d,2))")"
  echo "$s $p $d" >> "$tmp/part1"
done
awk '{print ($1+$2)/$3}' "$tmp/part1" | median | xargs printf 'ratio, median: %.2f\n'
awk '{print $1/$3}' "$tmp/part1" | median | xargs printf 'digester vs sha256sum alone (time ratio), median: %.2f\n'
awk '{print $2/$3}' "$tmp/part1" | median | xargs printf 'digester vs the xz pipeline alone (time ratio), median: %.2f\n'

echo "== 2. download throughput of the 1 GiB image, digester busy vs idle, $rounds rounds"
download() {  # PORT -> bytes per second of 5 sequential whole downloads
  local total=0 t
  t=$(python3 -c 'import time; print(time.time())')
  for _ in 1 2 3 4 5; do curl -s -o /dev/null "http://127.0.0.1:$1/download/qubrixa7/jammy/server/big.img.xz"; done
  python3 -c "import time; print(round(5*$size/(time.time()-$t)/1e6))"
}
serve() {  # DB: starts the server on a free port; sets `port` and `server_pid`
  port=$(free_port)
  (cd "$tmp" && exec "$binary" -port "$port" -imageDir images -templateDir "$repo/templates" -dbFile "$1" \
     >/dev/null 2>>"$tmp/server.log") &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
}
known() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/metalink/$2.meta4"; }
# Every digest known once, kept in idle.db.
serve idle.db
for image in qubrixa7/jammy/server/big.img.xz qubrixb3/noble/desktop/other-{1,2,3}.img.xz; do
  until [ "$(known "$port" "$image")" = 200 ]; do sleep 1; done
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
for round in $(seq "$rounds"); do
  rm -f "$tmp/busy.db"
  serve busy.db
  sleep 1
  busy=$(download "$port")
  # The digester must still have had work at the end of the run.
  still=$(known "$port" qubrixb3/noble/desktop/other-3.img.xz)
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  serve idle.db
  idle=$(download "$port")
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  echo "round $round: digester busy $busy MB/s (last image's digest still pending: $([ "$still" = 404 ] && echo yes || echo no))   digester idle $idle MB/s   ratio $(python3 -c "print(round($busy/$idle,3))")"
  echo "$busy $idle" >> "$tmp/part2"
done
awk '{print $1/$2}' "$tmp/part2" | median | xargs printf 'ratio, median: %.3f\n'

echo "== 3. /api/images.json vs the index page, 1,000 images, keep-alive, 64 connections, $duration, $rounds rounds"
rm -rf "$tmp/images"
"$here/watcher_make_tree.sh" "$tmp/images" 1000 >/dev/null
serve tree.db
until curl -s "http://127.0.0.1:$port/api/images.json" | python3 -c 'import json,sys; d=json.load(sys.stdin); n=[i for b in d["boards"] for i in b["images"] if i["sha256"] is None]; sys.exit(1 if n else 0)'; do sleep 0.5; done
echo "images.json: $(curl -s "http://127.0.0.1:$port/api/images.json" | wc -c) bytes; index page: $(curl -s "http://127.0.0.1:$port/" | wc -c) bytes"
rps() { wrk -t4 -c64 -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
wrk -t4 -c64 -d2s "http://127.0.0.1:$port/" >/dev/null
wrk -t4 -c64 -d2s "http://127.0.0.1:$port/api/images.json" >/dev/null
for round in $(seq "$rounds"); do
  a=$(rps "http://127.0.0.1:$port/api/images.json")
  b=$(rps "http://127.0.0.1:$port/")
  echo "round $round: /api/images.json $a req/s   index page $b req/s   ratio $(python3 -c "print(round($a/$b,2))")"
  echo "$a $b" >> "$tmp/part3"
done
awk '{print $1/$2}' "$tmp/part3" | median | xargs printf 'ratio, median: %.2f\n'
