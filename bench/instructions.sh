#!/usr/bin/env bash
# Instructions per forwarded request in brivvo-server and brivvo, counted by
# callgrind: a count does not depend on what else the machine is doing, so
# two builds compare exactly even on a busy machine.
#
#   bench/instructions.sh [build-dir] [requests] [body-bytes] [service options...]
#                                                       (build, 2000, 100)
#
# Both processes run under callgrind twice: once serving no request, once
# serving the requests (keep-alive, one at a time, from python3 against a
# python3 local server); the difference over the requests is what one costs.
# Everything listens on 127.0.0.1 and is stopped by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
requests=${2:-2000}
body=${3:-100}
shift $(( $# < 3 ? $# : 3 ))
service_options=("$@")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP_CALLGRIND:-} ]] && cp "$work"/server.* "$work"/client.* "$KEEP_CALLGRIND"/ 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source bench/lib.sh

local_port=$(free_port)
python_local_server "$local_port" "$body" >"$work/local.log" 2>&1 &
pids+=($!)

# Runs both under callgrind, sends `count` requests, stops them; prints the
# two totals.
measure() {
  local count=$1 port server client
  port=$(free_port)
  valgrind --tool=callgrind --callgrind-out-file="$work/server.$count" \
    "$build/src/brivvo-server" --listen "127.0.0.1:$port" --quiet "${service_options[@]}" \
    >"$work/server.log" 2>&1 &
  server=$!
  pids+=("$server")
  for _ in $(seq 300); do curl -fs -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.1; done
  mkdir -p "$work/home"
  HOME="$work/home" BRIVVO_SERVER="127.0.0.1:$port" valgrind --tool=callgrind \
    --callgrind-out-file="$work/client.$count" "$build/src/brivvo" tunnel --port "$local_port" \
    >"$work/client.out" 2>"$work/client.err" &
  client=$!
  pids+=("$client")
  for _ in $(seq 600); do grep -q "Press Ctrl+C" "$work/client.out" 2>/dev/null && break; sleep 0.1; done
  local host
  host=$(sed -n 's/.*Your URL: http:\/\///p' "$work/client.out")
  send_requests "$port" "$host" "$count"
  kill -TERM "$client"; wait "$client" 2>/dev/null || true
  kill -TERM "$server"; wait "$server" 2>/dev/null || true
  for who in server client; do
    sed -n 's/^summary: //p' "$work/$who.$count"* | head -1
  done
}

read -r server0 client0 < <(measure 0 | paste -sd' ')
read -r server1 client1 < <(measure "$requests" | paste -sd' ')
printf 'instructions per request (%s requests of %s bytes, %s%s):\n' "$requests" "$body" "$build" \
  "${service_options[*]:+, service ${service_options[*]}}"
printf '  brivvo-server %.0f\n  brivvo        %.0f\n' \
  "$(( (server1 - server0) / requests ))" "$(( (client1 - client0) / requests ))"
