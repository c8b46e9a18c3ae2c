#!/usr/bin/env bash
# Big downloads from the running service next to nginx serving the same file,
# in one run on loopback, with the machine's load printed first:
#   - one client, `curl -o /dev/null` of a 1 GiB file: GB/s;
#   - 16 clients at once on the 1 GiB file (wrk -c16): aggregate GB/s;
#   - MANY (default 1,000) clients at once, each downloading a 64 MiB file over
#     and over (wrk -cMANY): aggregate GB/s, and the server's resident memory
#     and threads sampled while they run (nginx: master plus workers).
#
#   bench/big_download.sh [imgserve-binary]   (default build/release/imgserve)
#
# Environment: ROUNDS (default 3; every figure is the median, each round runs
# the two servers back to back), DURATION (s per wrk run, default 10), MANY
# (default 1000), BENCH_DIR (where the files go, default $TMPDIR or /tmp).
# Needs wrk, nginx, curl and python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../build/release/imgserve}")
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
many=${MANY:-1000}
[ -x "$binary" ] || { echo "build $binary first (make build)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/big-download-XXXXXX")
chmod 755 "$work"
pids=()
. "$here/lib.sh"
clean_up_on_exit "$work"

mkdir -p "$work/images/bench" "$work/templates"
echo index > "$work/templates/index.html"
head -c $((1 << 30)) /dev/urandom > "$work/images/bench/one-gib.img.xz"
head -c $((64 << 20)) /dev/urandom > "$work/images/bench/64-mib.img.xz"
chmod -R a+rX "$work/images"
sync  # written back now, not during the runs
cat "$work/images/bench/"*.img.xz > /dev/null  # in the page cache for both servers

port=$(free_port)
(cd "$work" && exec "$binary" -port "$port" -imageDir images -templateDir templates -dbFile metadata.db 2>"$work/server.log") &
ours_pid=$!
pids+=("$ours_pid")
wait_port "$port" || { cat "$work/server.log" >&2; exit 1; }
nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "location /download/ { alias $work/images/; }"

big=/download/bench/one-gib.img.xz
mid=/download/bench/64-mib.img.xz

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
gbps() { python3 -c "print(f'{$1/1e9:.2f}')"; }

# One curl of the whole file; prints bytes per second.
curl_rate() { curl -s -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$1$big"; }

# wrk_rate PORT PATH CONNECTIONS: aggregate bytes per second of one wrk run.
wrk_rate() {
  local out
  out=$(wrk -t "$(( $3 < 8 ? $3 : 8 ))" -c "$3" -d "${duration}s" --timeout 120s "http://127.0.0.1:$1$2")
  awk '/Transfer\/sec/ {v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
       m = (u=="GB") ? 2^30 : (u=="MB") ? 2^20 : (u=="KB") ? 2^10 : 1; printf "%.0f\n", n*m}' <<<"$out"
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
# Resident memory and threads of a process and its children (nginx's workers).
tree_rss_kib() { local t=0; for p in $1 $(pgrep -P "$1" || true); do t=$((t + $(rss_kib "$p"))); done; echo $t; }
tree_threads() { local t=0; for p in $1 $(pgrep -P "$1" || true); do t=$((t + $(threads_of "$p"))); done; echo $t; }

# many_run PORT PID: aggregate B/s and the peak RSS (KiB) and threads over the run.
many_run() {
  local port=$1 pid=$2 rate_file=$work/many.rate peak_rss=0 peak_threads=0
  wrk_rate "$port" "$mid" "$many" > "$rate_file" &
  local client=$!
  while kill -0 "$client" 2>/dev/null; do
    local r t
    r=$(tree_rss_kib "$pid"); t=$(tree_threads "$pid")
    (( r > peak_rss )) && peak_rss=$r
    (( t > peak_threads )) && peak_threads=$t
    sleep 0.5
  done
  wait "$client"
  echo "$(cat "$rate_file") $peak_rss $peak_threads"
}

echo "== big downloads, $(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds"
ours_idle=$(rss_kib "$ours_pid"); nginx_idle=$(tree_rss_kib "$nginx_pid")
echo "imgserve idle: RSS $ours_idle KiB, $(threads_of "$ours_pid") threads;" \
  "nginx idle: RSS $nginx_idle KiB, $(tree_threads "$nginx_pid") threads"
curl_rate "$port" >/dev/null; curl_rate "$nginx_port" >/dev/null  # warm-up

r1=(); r16=(); rm=(); a1=(); b1=(); a16=(); b16=(); am=(); bm=(); arss=(); brss=(); athr=(); bthr=()
for round in $(seq "$rounds"); do
  a=$(curl_rate "$port"); b=$(curl_rate "$nginx_port"); a1+=("$a"); b1+=("$b"); r1+=("$(ratio "$a" "$b")")
  echo "round $round, 1 client (curl):  imgserve $(gbps "$a") GB/s  nginx $(gbps "$b") GB/s  ratio $(ratio "$a" "$b")"
  a=$(wrk_rate "$port" "$big" 16); b=$(wrk_rate "$nginx_port" "$big" 16); a16+=("$a"); b16+=("$b"); r16+=("$(ratio "$a" "$b")")
  echo "round $round, 16 clients (wrk): imgserve $(gbps "$a") GB/s  nginx $(gbps "$b") GB/s  ratio $(ratio "$a" "$b")"
  read -r a ar at < <(many_run "$port" "$ours_pid")
  read -r b br bt < <(many_run "$nginx_port" "$nginx_pid")
  am+=("$a"); bm+=("$b"); rm+=("$(ratio "$a" "$b")"); arss+=("$ar"); brss+=("$br"); athr+=("$at"); bthr+=("$bt")
  echo "round $round, $many clients on 64 MiB: imgserve $(gbps "$a") GB/s, RSS $ar KiB, $at threads" \
    " nginx $(gbps "$b") GB/s, RSS $br KiB, $bt threads  ratio $(ratio "$a" "$b")"
done

m() { printf '%s\n' "$@" | median; }
echo "-- medians of $rounds rounds"
a=$(m "${a1[@]}"); b=$(m "${b1[@]}")
echo "1 client, 1 GiB:      imgserve $(gbps "$a") GB/s   nginx $(gbps "$b") GB/s   median ratio $(m "${r1[@]}")"
a=$(m "${a16[@]}"); b=$(m "${b16[@]}")
echo "16 clients, 1 GiB:    imgserve $(gbps "$a") GB/s   nginx $(gbps "$b") GB/s   median ratio $(m "${r16[@]}")"
a=$(m "${am[@]}"); b=$(m "${bm[@]}"); ar=$(m "${arss[@]}"); br=$(m "${brss[@]}")
echo "$many clients, 64 MiB: imgserve $(gbps "$a") GB/s   nginx $(gbps "$b") GB/s   median ratio $(m "${rm[@]}")"
echo "$many clients, peak memory: imgserve $ar KiB ($(m "${athr[@]}") threads)   nginx $br KiB ($(m "${bthr[@]}") threads)" \
  "  per active download (peak less idle): imgserve $(( (ar - ours_idle) * 1024 / many )) B  nginx $(( (br - nginx_idle) * 1024 / many )) B"
