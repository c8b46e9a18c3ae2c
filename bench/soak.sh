#!/usr/bin/env bash
# A bounded soak of the release binary on loopback: the index page, small and
# large downloads, ranges, aborted downloads, slow readers, idle keep-alive
# connections and half-sent heads, all at once, for MINUTES; the server's
# resident memory, threads and descriptors are sampled every INTERVAL seconds.
#
#   bench/soak.sh [minutes] [binary]     (default 30, build/release/imgserve)
#
# Environment: INTERVAL (s, default 30), SLOW (slow readers, 200), IDLE (idle
# connections, 300), PAGE_CONNECTIONS (wrk connections, 8), OUT (the samples
# table is also written there).
set -euo pipefail

minutes=${1:-30}
binary=$(realpath "${2:-build/release/imgserve}")
interval=${INTERVAL:-30}
slow=${SLOW:-200}
idle=${IDLE:-300}
page_connections=${PAGE_CONNECTIONS:-8}
seconds=$((minutes * 60))
here=$(cd "$(dirname "$0")" && pwd)
for tool in wrk slowhttptest curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: WITH_BENCH_TOOLS=1 scripts/install-deps" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
. "$here/lib.sh"
clean_up_on_exit "$work"

"$here/../scripts/demo-tree" "$work/images" 2>/dev/null
mkdir -p "$work/images/bench" "$work/templates"
cp "$here/../templates/index.html" "$work/templates/"
head -c 4096 /dev/urandom > "$work/images/bench/four-kib.img.xz"
head -c $((1 << 20)) /dev/urandom > "$work/images/bench/one-mib.img.xz"
truncate -s 64M "$work/images/bench/big.img.xz"   # sparse: no disk, full page-cache reads

port=$(free_port)
(cd "$work" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db \
  2>"$work/server.log") &
server=$!
pids+=("$server")
wait_port "$port" || { cat "$work/server.log" >&2; exit 1; }
url="http://127.0.0.1:$port"
lm=$(curl -sI "$url/download/bench/four-kib.img.xz" | tr -d '\r' | sed -n 's/^Last-Modified: //Ip')

sample() {  # elapsed
  local status rss threads fds conns
  status=$(cat "/proc/$server/status")
  rss=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' <<<"$status")
  threads=$(awk '/^Threads:/ {print $2}' <<<"$status")
  fds=$(ls "/proc/$server/fd" | wc -l)
  conns=$(ss -Htn state established "( sport = :$port )" | wc -l)
  printf '| %5d | %6s | %4s | %5s | %5s |\n' "$1" "$rss" "$threads" "$fds" "$conns"
}

start=$SECONDS
end=$((start + seconds))
load=()
wrk -t1 -c"$page_connections" -d"${seconds}s" -s "$here/soak_mix.lua" "$url" -- "$lm" > "$work/wrk.out" &
load+=($!)
# Whole downloads of the 1 MiB file, one after another.
( n=0; while [ $SECONDS -lt $end ]; do curl -s -o /dev/null "$url/download/bench/one-mib.img.xz" && n=$((n + 1)); done
  echo "curl whole downloads: $n" ) > "$work/curl.out" &
load+=($!)
# Slow readers of the 64 MiB file: a small window, a few bytes read every few seconds.
slowhttptest -X -c "$slow" -r 50 -w 512 -y 1024 -n 5 -z 32 -k 3 -p 5 -l "$seconds" \
  -u "$url/download/bench/big.img.xz" > "$work/slowhttptest.out" 2>&1 &
load+=($!)
python3 "$here/soak_clients.py" "$port" "$seconds" /download/bench/big.img.xz "$idle" > "$work/clients.out" &
load+=($!)
pids+=("${load[@]}")

# The samples go to the terminal as they come, and into the table.
table="$work/samples"
echo "soak of ${minutes} min on $(nproc) CPUs; $slow slow readers, $idle idle connections, wrk -c$page_connections"
{
  echo "| t (s) | RSS (MiB) | threads | descriptors | connections |"
  echo "|---:|---:|---:|---:|---:|"
} | tee "$table"
sample 0 | tee -a "$table"
next=$((start + interval))
while [ $SECONDS -lt $end ]; do
  sleep $((next - SECONDS > 0 ? next - SECONDS : 0))
  kill -0 "$server" 2>/dev/null || { echo "the server ended:" >&2; tail "$work/server.log" >&2; exit 1; }
  sample $((SECONDS - start)) | tee -a "$table"
  next=$((next + interval))
done
# Let every client finish, then one more sample after a quiet moment.
for p in "${load[@]}"; do timeout 60 tail --pid="$p" -f /dev/null || kill "$p" 2>/dev/null || true; done
sleep 10
sample $((SECONDS - start)) | tee -a "$table"
[ -n "${OUT:-}" ] && cp "$table" "$OUT"
echo
echo "wrk mix: $(awk '/requests in/ {print $1, "requests,"} /Requests\/sec/ {print $2, "req/s,"} /Non-2xx/ {print $NF, "non-2xx/3xx (404s and redirects of the mix)"} /Socket errors/ {print}' "$work/wrk.out" | paste -sd ' ')"
cat "$work/curl.out" "$work/clients.out"
echo "slow readers: $(sed 's/\x1b\[[0-9;]*m//g' "$work/slowhttptest.out" | awk '/^(pending|connected|error|closed):/ {c[$1] = $2} END {for (k in c) printf "%s %s  ", k, c[k]}')"
echo "counted: $(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*), SUM(count) FROM downloads").fetchone())' "$work/metadata.db") (rows, downloads)"
echo "server log lines after start: $(($(wc -l < "$work/server.log") - 4))"
grep -v '이미지 목록\|서버 시작\|성공적으로' "$work/server.log" | sort | uniq -c | sort -rn | head -n 5 || true
