#!/usr/bin/env bash
# Allocations per forwarded request in brivvo-server and brivvo, counted by
# heaptrack: like instructions.sh, a count that does not depend on what else
# the machine is doing.
#
#   bench/allocations.sh [build-dir] [requests] [body-bytes]   (build, 5000, 100)
#
# Both processes run under heaptrack twice: once serving no request, once
# serving the requests (keep-alive, one at a time, from python3 against a
# python3 local server); the difference over the requests is what one costs.
# heaptrack sees malloc, not tcmalloc's own operator new: measure a build
# configured with -DBRIVVO_TCMALLOC=OFF. KEEP_HEAPTRACK=dir keeps the
# recordings (heaptrack_print or heaptrack_gui shows where they come from).
# Everything listens on 127.0.0.1 and is stopped by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
requests=${2:-5000}
body=${3:-100}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP_HEAPTRACK:-} ]] && cp "$work"/*.zst "$KEEP_HEAPTRACK"/ 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=bench/lib.sh
source bench/lib.sh
command -v heaptrack >/dev/null || fail "heaptrack is not installed (apt-get install heaptrack)"
if ldd "$build/src/brivvo-server" | grep -q tcmalloc; then
  fail "$build is linked with tcmalloc, whose operator new heaptrack does not see: configure a build with -DBRIVVO_TCMALLOC=OFF"
fi

local_port=$(free_port)
python_local_server "$local_port" "$body" >"$work/local.log" 2>&1 &
pids+=($!)

# heaptrack runs the program as its child: signals go to the program itself,
# so it ends cleanly and heaptrack writes its recording.
program_of() {
  local wrapper=$1 child=""
  for _ in $(seq 100); do
    child=$(pgrep -P "$wrapper" -x "$2" || true)
    [[ -n $child ]] && break
    sleep 0.1
  done
  echo "$child"
}

# Runs both under heaptrack, sends `count` requests, stops them; prints the
# two totals.
measure() {
  local count=$1 port server client
  port=$(free_port)
  heaptrack -o "$work/server.$count" "$build/src/brivvo-server" --listen "127.0.0.1:$port" \
    --quiet >"$work/server.log" 2>&1 &
  server=$!
  pids+=("$server")
  for _ in $(seq 300); do curl -fs -o /dev/null "http://127.0.0.1:$port/healthz" && break; sleep 0.1; done
  mkdir -p "$work/home"
  HOME="$work/home" BRIVVO_SERVER="127.0.0.1:$port" heaptrack -o "$work/client.$count" \
    "$build/src/brivvo" tunnel --port "$local_port" >"$work/client.out" 2>"$work/client.err" &
  client=$!
  pids+=("$client")
  for _ in $(seq 300); do grep -q "Press Ctrl+C" "$work/client.out" 2>/dev/null && break; sleep 0.1; done
  local host
  host=$(sed -n 's/.*Your URL: http:\/\///p' "$work/client.out")
  [[ -n $host ]] || fail "the client did not connect: $(cat "$work/client.err")"
  send_requests "$port" "$host" "$count"
  kill -TERM "$(program_of "$client" brivvo)"; wait "$client" 2>/dev/null || true
  kill -TERM "$(program_of "$server" brivvo-server)"; wait "$server" 2>/dev/null || true
  for who in server client; do
    heaptrack_print -f "$work/$who.$count".* 2>/dev/null |
      sed -n 's/^calls to allocation functions: \([0-9]*\).*/\1/p'
  done
}

read -r server0 client0 < <(measure 0 | paste -sd' ')
read -r server1 client1 < <(measure "$requests" | paste -sd' ')
printf 'allocations per request (%s requests of %s bytes, %s):\n' "$requests" "$body" "$build"
awk -v s0="$server0" -v s1="$server1" -v c0="$client0" -v c1="$client1" -v n="$requests" \
  'BEGIN { printf "  brivvo-server %.1f\n  brivvo        %.1f\n", (s1 - s0) / n, (c1 - c0) / n }'
