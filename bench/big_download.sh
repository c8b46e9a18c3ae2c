#!/usr/bin/env bash
# Big downloads from the running service next to nginx serving the same file,
# in one run on loopback, with the machine's load printed first:
#   - one client, `curl -o /dev/null` of a 1 GiB file: GB/s;
#   - 16 clients at once on the 1 GiB file (wrk -c16): aggregate GB/s;
#   - MANY (default 1,000) clients at once, each downloading a 64 MiB file over
#     and over (wrk -cMANY): aggregate GB/s, and the server's resident memory
#     and threads sampled while they run (nginx: master plus workers).
# Every run also gives the CPU time (user + system) per GB sent of the server
# (from /proc) and of the client (curl or wrk), and the server's peak threads:
# on loopback the kernel's sending work falls partly to the client's side, so
# the two together compare servers best.
#
#   bench/big_download.sh [[label=]imgserve-binary ...]   (default build/release/imgserve)
#
# Several binaries (a "before" and an "after" build, say) run side by side:
# each round runs every server, nginx included, back to back on each measure,
# in an order that turns from one round to the next, and each binary's ratio
# is taken against nginx's figure of the same round.
#
# Environment: ROUNDS (default 3; every figure is the median), DURATION (s per
# wrk run, default 10), MANY (default 1000), MEASURES (any of "one 16 many",
# default all three), BENCH_DIR (where the files go, default $TMPDIR or /tmp).
# Needs wrk, nginx, curl and python3 (WITH_BENCH_TOOLS=1 scripts/install-deps).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
many=${MANY:-1000}
measures=${MEASURES:-one 16 many}
[ $# -gt 0 ] || set -- "$here/../build/release/imgserve"
labels=(); binaries=()
for arg in "$@"; do
  if [[ $arg == *=* ]]; then label=${arg%%=*}; path=${arg#*=}; else label=$(basename "$arg"); path=$arg; fi
  path=$(realpath "$path")
  [ -x "$path" ] || { echo "build $path first (make build)" >&2; exit 1; }
  labels+=("$label"); binaries+=("$path")
done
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

# Servers: every binary, then nginx; ports and pids by index.
ports=(); spids=()
for i in "${!binaries[@]}"; do
  port=$(free_port)
  mkdir -p "$work/s$i"
  (cd "$work/s$i" && exec "${binaries[$i]}" -port "$port" -imageDir ../images -templateDir ../templates \
     -dbFile metadata.db 2>"$work/s$i/server.log") &
  pids+=("$!"); ports+=("$port"); spids+=("$!")
  wait_port "$port" || { cat "$work/s$i/server.log" >&2; exit 1; }
done
nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "location /download/ { alias $work/images/; }"
labels+=(nginx); ports+=("$nginx_port"); spids+=("$nginx_pid")
servers=${#ports[@]}
nginx_index=$((servers - 1))

big=/download/bench/one-gib.img.xz
mid=/download/bench/64-mib.img.xz

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
m() { printf '%s\n' "$@" | median; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
gbps() { python3 -c "print(f'{$1/1e9:.2f}')"; }

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
# Resident memory, threads and CPU ticks (user + system) of a process and its
# children (nginx's workers).
tree_rss_kib() { local t=0; for p in $1 $(pgrep -P "$1" || true); do t=$((t + $(rss_kib "$p"))); done; echo $t; }
tree_threads() { local t=0; for p in $1 $(pgrep -P "$1" || true); do t=$((t + $(threads_of "$p"))); done; echo $t; }
tree_ticks() {
  local t=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    t=$((t + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo $t
}
ticks_per_second=$(getconf CLK_TCK)
now() { date +%s.%N; }

# The clients' CPU seconds (user + system) go to $work/client_cpu.
TIMEFORMAT='%U %S'

# One curl of the whole file; prints bytes per second.
curl_rate() {
  { time curl -s -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$1$big" >"$work/curl_rate"; } \
    2>"$work/client_cpu"
  cat "$work/curl_rate"
}

# wrk_rate PORT PATH CONNECTIONS: aggregate bytes per second of one wrk run.
wrk_rate() {
  local out
  { time wrk -t "$(( $3 < 8 ? $3 : 8 ))" -c "$3" -d "${duration}s" --timeout 120s "http://127.0.0.1:$1$2" \
      >"$work/wrk_out"; } 2>"$work/client_cpu"
  out=$(cat "$work/wrk_out")
  awk '/Transfer\/sec/ {v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
       m = (u=="GB") ? 2^30 : (u=="MB") ? 2^20 : (u=="KB") ? 2^10 : 1; printf "%.0f\n", n*m}' <<<"$out"
}

# sampled PID COMMAND...: runs the client command (which prints bytes per
# second) while the server PID is sampled every 0.5 s; prints the rate, the
# peak RSS (KiB), the peak threads, and the server's and the client's CPU
# milliseconds per GB.
sampled() {
  local pid=$1 rate_file=$work/rate peak_rss=0 peak_threads=0
  shift
  local t0 c0 t1 c1
  t0=$(now); c0=$(tree_ticks "$pid")
  "$@" > "$rate_file" &
  local client=$!
  while kill -0 "$client" 2>/dev/null; do
    local r t
    r=$(tree_rss_kib "$pid"); t=$(tree_threads "$pid")
    (( r > peak_rss )) && peak_rss=$r
    (( t > peak_threads )) && peak_threads=$t
    sleep 0.5
  done
  wait "$client"
  t1=$(now); c1=$(tree_ticks "$pid")
  local rate
  rate=$(cat "$rate_file")
  local cpu client
  client=$(awk '{print $1 + $2}' "$work/client_cpu")
  cpu=$(python3 -c "b=$rate*($t1-$t0); print(f'{($c1-$c0)/$ticks_per_second*1000/(b/1e9):.0f} {$client*1000/(b/1e9):.0f}' if b > 0 else '0 0')")
  echo "$rate $peak_rss $peak_threads $cpu"
}

run_measure() {  # MEASURE SERVER-INDEX: one run; prints rate rss threads cpu-ms/GB
  local port=${ports[$2]} pid=${spids[$2]}
  case $1 in
    one) sampled "$pid" curl_rate "$port" ;;
    16) sampled "$pid" wrk_rate "$port" "$big" 16 ;;
    many) sampled "$pid" wrk_rate "$port" "$mid" "$many" ;;
  esac
}

describe() {
  case $1 in
    one) echo "1 client, 1 GiB (curl)" ;;
    16) echo "16 clients, 1 GiB (wrk -c16)" ;;
    many) echo "$many clients, 64 MiB (wrk -c$many)" ;;
  esac
}

echo "== big downloads, $(nproc) CPUs, load at start: $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds, ${duration}s per wrk run"
declare -A idle
for s in $(seq 0 $((servers - 1))); do
  idle[$s]=$(tree_rss_kib "${spids[$s]}")
  echo "${labels[$s]} idle: RSS ${idle[$s]} KiB, $(tree_threads "${spids[$s]}") threads"
done
for s in $(seq 0 $((servers - 1))); do curl_rate "${ports[$s]}" >/dev/null; done  # warm-up

declare -A rate rss thr cpu ccpu tcpu rat
for round in $(seq "$rounds"); do
  for measure in $measures; do
    line="round $round, $(describe "$measure"), load $(cut -d' ' -f1 /proc/loadavg):"
    declare -A got=()
    for k in $(seq 0 $((servers - 1))); do
      s=$(( (k + round - 1) % servers ))
      read -r a b c d e < <(run_measure "$measure" "$s")
      got[$s]=$a
      rate[$measure,$s]+="$a "; rss[$measure,$s]+="$b "; thr[$measure,$s]+="$c "; cpu[$measure,$s]+="$d "
      ccpu[$measure,$s]+="$e "; tcpu[$measure,$s]+="$((d + e)) "
    done
    for s in $(seq 0 $((servers - 1))); do
      r=$(ratio "${got[$s]}" "${got[$nginx_index]}")
      rat[$measure,$s]+="$r "
      line+="  ${labels[$s]} $(gbps "${got[$s]}") GB/s"
      [ "$s" = "$nginx_index" ] || line+=" ($r)"
    done
    echo "$line"
  done
done

echo "-- medians of $rounds rounds (ratio: the median of the same-round ratios to nginx)"
for measure in $measures; do
  echo "$(describe "$measure"):"
  for s in $(seq 0 $((servers - 1))); do
    # shellcheck disable=SC2086
    line=$(printf '  %-12s %6s GB/s' "${labels[$s]}" "$(gbps "$(m ${rate[$measure,$s]})")")
    [ "$s" = "$nginx_index" ] || line+="  ratio $(m ${rat[$measure,$s]})"
    line+="  CPU ms/GB: server $(m ${cpu[$measure,$s]}), client $(m ${ccpu[$measure,$s]}),"
    line+=" both $(m ${tcpu[$measure,$s]})  peak threads $(m ${thr[$measure,$s]})"
    if [ "$measure" = many ]; then
      peak=$(m ${rss[$measure,$s]})
      line+="  peak RSS $peak KiB, per active download $(( (${peak%.*} - ${idle[$s]}) * 1024 / many )) B"
    fi
    echo "$line"
  done
done
