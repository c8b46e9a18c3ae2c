#!/usr/bin/env bash
# Counted downloads past one host, all in one run: 4 KiB files whole, wrk
# with 64 keep-alive connections, every request on one file (the worst case:
# one row that every commit raises) and spread over 256 files, against
#   - one instance counting in its SQLite file,
#   - one instance counting in PostgreSQL,
#   - three instances counting in the same PostgreSQL database, behind nginx
#     (an upstream of the three, least_conn, keep-alive to each),
# in ROUNDS rounds of the three, with requests/s, p99 latency and the count
# check (the store's count for the path against the requests wrk completed).
#
#   bench/scale_out.sh [binary]      default build/release/imgserve
#
# Environment: DURATION (s per run, default 10), ROUNDS (default 3), THREADS
# (wrk threads, default 4), CONNECTIONS (default 64), BENCH_DIR (where the
# trees, the SQLite file and the PostgreSQL cluster go, default $TMPDIR or /tmp).
# PostgreSQL runs from Debian's packages as a cluster of the script's own, on
# a free loopback port, with its default durability (fsync on), as the
# unprivileged user postgres when the script runs as root; it is stopped and
# removed at the end.
set -euo pipefail

binary=$(realpath "${1:-build/release/imgserve}")
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
for tool in wrk nginx sqlite3 psql python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps bench" >&2; exit 1; }
done
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pg_bin/initdb" ] || { echo "PostgreSQL's server is missing: scripts/install-deps bench" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/scale-out-XXXXXX")
chmod 0755 "$work"
pids=()
. "$(dirname "$0")/lib.sh"

# The cluster: below the work directory, owned by the user that runs it.
pg_user=
[ "$(id -u)" = 0 ] && pg_user=postgres
as_pg() { if [ -n "$pg_user" ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi; }
pg_dir=$work/pg
mkdir -p "$pg_dir"
[ -n "$pg_user" ] && chown "$pg_user" "$pg_dir"
pg_password=bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "$pg_password" > "$pg_dir/pwfile"
[ -n "$pg_user" ] && chown "$pg_user" "$pg_dir/pwfile"
pg_port=$(free_port)
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop_all EXIT
as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U admin --pwfile="$pg_dir/pwfile" --auth=scram-sha-256 -E UTF8 \
  --locale=C >"$pg_dir/initdb.log" 2>&1 || { cat "$pg_dir/initdb.log" >&2; exit 1; }
as_pg "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -o \
  "-p $pg_port -k $pg_dir -c listen_addresses=127.0.0.1 -c max_connections=200" start >/dev/null
uri=postgresql://admin@127.0.0.1:$pg_port/postgres
export PGPASSWORD=$pg_password

files=256
# An instance with its own copy of the tree, as each host of a mirror has.
# start_instance NAME DBFILE: sets `port`.
start_instance() {
  local dir=$work/$1
  mkdir -p "$dir/images/bench" "$dir/templates"
  echo index > "$dir/templates/index.html"
  cp "$work"/tree/* "$dir/images/bench/"
  port=$(free_port)
  (cd "$dir" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile "$2" 2>"$dir/server.log") &
  pids+=($!)
  wait_port "$port" || { cat "$dir/server.log" >&2; exit 1; }
}
mkdir -p "$work/tree"
for i in $(seq 0 $((files - 1))); do head -c 4096 /dev/urandom > "$work/tree/$(printf 'f%03d' "$i").img.xz"; done
# wrk's requests for the spread runs: the files in turn.
cat > "$work/spread.lua" <<LUA
counter = 0
request = function()
  counter = counter + 1
  return wrk.format(nil, string.format("/download/bench/f%03d.img.xz", counter % $files))
end
LUA

start_instance sqlite metadata.db
sqlite_port=$port
start_instance pg-one "$uri"
pg_one_port=$port
upstream=
for n in a b c; do
  start_instance "pg-$n" "$uri"
  upstream+="server 127.0.0.1:$port; "
done
nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" \
  "location / { proxy_pass http://three; proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_buffering off; }" \
  "upstream three { least_conn; $upstream keepalive 64; }" || exit 1
sync

stored_sqlite() { sqlite3 "$work/sqlite/metadata.db" ".timeout 5000" "SELECT coalesce(sum(count), 0) FROM downloads"; }
stored_pg() { psql -qtAX "$uri" -c "SELECT coalesce(sum(count), 0) FROM downloads"; }

# run NAME PORT STORED_FUNCTION SPREAD: one wrk run (on f000, or on every file
# in turn when SPREAD is 1) and its count check; appends "rps p99_ms" to
# $work/NAME.results.
run() {
  local name=$1 p=$2 stored=$3 spread=$4
  local before after out rps p99 completed counted
  local args=(-t "$threads" -c "$connections" -d "${duration}s" --latency --timeout 60s)
  [ "$spread" = 1 ] && args+=(-s "$work/spread.lua")
  before=$($stored)
  out=$(wrk "${args[@]}" "http://127.0.0.1:$p/download/bench/f000.img.xz")
  sleep 1  # requests cut by wrk's end may still be committing
  after=$($stored)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  completed=$(awk '/requests in/ {print $1}' <<<"$out")
  counted=$((after - before))
  local errors
  errors=$(awk '/Socket errors|Non-2xx/ {printf "%s; ", $0}' <<<"$out")
  printf '%-50s %10s req/s  p99 %8s  completed %8s  counted %8s  lost %s  %s\n' "$name" "$rps" "$p99" \
    "$completed" "$counted" "$(( completed > counted ? completed - counted : 0 ))" "${errors:-}"
  python3 - "$p99" "$rps" >>"$work/$name.results" <<'PY'
import sys
p99, rps = sys.argv[1], float(sys.argv[2])
unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}
for suffix in ("us", "ms", "s"):
    if p99.endswith(suffix):
        print(rps, float(p99[: -len(suffix)]) * unit[suffix]); break
PY
}

kinds=("one instance, SQLite" "one instance, PostgreSQL" "three instances + nginx, PostgreSQL")
ports=("$sqlite_port" "$pg_one_port" "$nginx_port")
stores=(stored_sqlite stored_pg stored_pg)
names=()
for spread in 0 1; do
  for k in 0 1 2; do names+=("${kinds[$k]}, $([ $spread = 1 ] && echo "$files files" || echo "1 file")"); done
done
echo "$(nproc) CPUs; SQLite file and PostgreSQL cluster in $work ($(df --output=fstype "$work" | tail -1)); PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}')"
echo "4 KiB whole, wrk -t$threads -c$connections -d${duration}s, keep-alive, $rounds rounds"
for round in $(seq "$rounds"); do
  echo "round $round"
  for spread in 0 1; do
    for k in 0 1 2; do run "${names[$((spread * 3 + k))]}" "${ports[$k]}" "${stores[$k]}" "$spread"; done
  done
done
echo
echo "medians over $rounds rounds"
for name in "${names[@]}"; do
  python3 - "$name" "$work/$name.results" <<'PY'
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[2])]
print(f"{sys.argv[1]:<50} {statistics.median(r[0] for r in rows):10.0f} req/s  p99 {statistics.median(r[1] for r in rows):7.2f} ms")
PY
done
echo
for log in "$work"/*/server.log; do
  n=$(grep -c 'DB 카운트 업데이트 실패\|DB 서버 연결이 끊겼습니다' "$log" || true)
  [ "$n" = 0 ] || echo "count failures in $log: $n"
done
echo "total counted in PostgreSQL: $(psql -qtAX "$uri" -c 'SELECT sum(count) FROM downloads')"
