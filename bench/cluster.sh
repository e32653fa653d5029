#!/usr/bin/env bash
# What the extra hop of a cluster costs: wrk through the node that holds the
# tunnel's link, and through another node that carries each request to it
# over the node listener, in one run.
#
#   bench/cluster.sh [build-dir] [seconds-per-run] [repetitions]
#                                                   (defaults: build, 5, 3)
#
# A redis-server without persistence, two nodes (127.0.0.1 and 127.0.0.2,
# the same ports and domain), nginx as the local server, one brivvo client on
# node 1. Loads: 100 bytes at 50 connections, 100 bytes at 1 connection
# (p50, p99) and 1 MiB at 10 connections. Paths alternate within a load, so
# a noisy moment hits both alike; the table shows medians over repetitions.
# Everything listens on loopback at free ports and is stopped by PID when the
# script ends.
set -euo pipefail
printf '$ %s\n\n' "$0${*:+ $*}"
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-5}
repetitions=${3:-3}
server_bin="$build/src/brivvo-server"
client_bin="$build/src/brivvo"
[[ $seconds =~ ^[1-9][0-9]*$ && $repetitions =~ ^[1-9][0-9]*$ ]] ||
  { echo "cluster.sh: seconds and repetitions are positive whole numbers" >&2; exit 2; }
for tool in nginx wrk curl redis-server "$server_bin" "$client_bin"; do
  command -v "$tool" >/dev/null || { echo "cluster.sh: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/lib.sh
source bench/lib.sh

# ---- nginx, Redis, two nodes, one client ----
nginx_port=$(free_port)
write_nginx_conf "$work" "$nginx_port"
head -c 100 /dev/zero | tr '\0' 'x' >"$work/www/100b"
head -c 1048576 /dev/urandom >"$work/www/1m"
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/100b" || fail "nginx did not start" "$work/nginx-error.log"

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "Ready to accept" "$work/redis.log" && break; sleep 0.1; done

public_port=$(free_port)
node_port=$(free_port)
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/secret"
for n in 1 2; do
  "$server_bin" --listen "127.0.0.$n:$public_port" --domain "localhost:$public_port" --quiet \
    --cluster "redis://127.0.0.1:$redis_port" --node-address "127.0.0.$n:$node_port" \
    --cluster-secret-file "$work/secret" --tcp-bind "127.0.0.$n" \
    >"$work/node$n.out" 2>"$work/node$n.err" &
  pids+=($!)
  wait_for "http://127.0.0.$n:$public_port/healthz" || fail "node $n did not start" "$work/node$n.err"
done

mkdir -p "$work/home"
HOME="$work/home" BRIVVO_SERVER="127.0.0.1:$public_port" \
  "$client_bin" tunnel --port "$nginx_port" >"$work/client.out" 2>"$work/client.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "Press Ctrl+C" "$work/client.out" 2>/dev/null && break
  sleep 0.1
done
host=$(sed -n 's/.*Your URL: http:\/\///p' "$work/client.out")
[[ -n "$host" ]] || fail "the client did not start" "$work/client.err"
for n in 1 2; do
  wait_for "http://127.0.0.$n:$public_port/100b" -H "Host: $host" ||
    fail "the tunnel does not answer through node $n" "$work/node$n.err" "$work/client.err"
done

declare -A target label
target[owner]="http://127.0.0.1:$public_port"
target[hop]="http://127.0.0.2:$public_port"
label[owner]="to the owning node"
label[hop]="through another node"
paths=(owner hop)

# One wrk run: "<req/s> <p50 us> <p99 us> <requests> <errors>".
run_wrk() {
  local path=$1 load=$2 threads connections file
  case $load in
    small) threads=2 connections=50 file=100b ;;
    latency) threads=1 connections=1 file=100b ;;
    big) threads=2 connections=10 file=1m ;;
  esac
  timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
    -H "Host: $host" "${target[$path]}/$file" >"$work/wrk.out" ||
    fail "wrk failed on $path/$load" "$work/wrk.out"
  wrk_figures "$work/wrk.out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A rps p50 p99 errors
for load in small latency big; do
  for path in "${paths[@]}"; do : >"$work/$path-$load"; done
  for _ in $(seq "$repetitions"); do
    for path in "${paths[@]}"; do run_wrk "$path" "$load" >>"$work/$path-$load"; done
  done
  for path in "${paths[@]}"; do
    rps[$path-$load]=$(awk '{ print $1 }' "$work/$path-$load" | median)
    p50[$path-$load]=$(awk '{ print $2 }' "$work/$path-$load" | median)
    p99[$path-$load]=$(awk '{ print $3 }' "$work/$path-$load" | median)
    errors[$path-$load]=$(awk '{ e += $5 } END { print e + 0 }' "$work/$path-$load")
  done
done

printf '%s cores; wrk %ss per run, medians of %d repetitions, both paths in the same run.\n\n' \
  "$(nproc)" "$seconds" "$repetitions"
printf '| path | 100 B, 50 conn. req/s | ratio | 100 B, 1 conn. p50 / p99 | added p50 | 1 MiB, 10 conn. req/s | ratio |\n'
printf '|---|---|---|---|---|---|---|\n'
for path in "${paths[@]}"; do
  awk -v label="${label[$path]}" \
    -v small="${rps[$path-small]}" -v small0="${rps[owner-small]}" \
    -v p50="${p50[$path-latency]}" -v p99="${p99[$path-latency]}" -v p500="${p50[owner-latency]}" \
    -v big="${rps[$path-big]}" -v big0="${rps[owner-big]}" 'BEGIN {
      printf "| %s | %.0f | %.2f× | %.0f / %.0f µs | %+.0f µs | %.0f | %.2f× |\n",
        label, small, small / small0, p50, p99, p50 - p500, big, big / big0 }'
done
total_errors=0
for key in "${!errors[@]}"; do total_errors=$((total_errors + errors[$key])); done
((total_errors == 0)) || echo "wrk reported $total_errors errors (socket errors or non-2xx)"
