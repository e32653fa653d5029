#!/usr/bin/env bash
# End-to-end benchmark of the tunnel: wrk through a public URL (brivvo-server
# + brivvo tunnel + nginx as the local server) against wrk straight at nginx,
# in the same run, for 100-byte and 1 MiB responses at 1 and 64 connections;
# then TCP throughput through the public TCP port against direct.
#
#   bench/e2e.sh [--dashboard[=browser|feed]] [build-dir] [seconds-per-run]
#                                                   (defaults: build, 5)
#
# With --dashboard the tunnel runs are repeated, each without and then with
# one dashboard of the tunnel open, and the ratio printed: "browser" (the
# default) keeps the page open in headless Chromium (tests/browser, set up by
# scripts/bootstrap); "feed" only reads the page's event stream with curl, the
# service's share of an open page without a browser's rendering beside it.
#
# Everything listens on 127.0.0.1 at free ports and is stopped by PID when the
# script ends. Needs nginx-light, wrk and curl (scripts/bootstrap installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
dashboard=""
case "${1:-}" in
  --dashboard | --dashboard=browser) dashboard=browser; shift ;;
  --dashboard=feed) dashboard=feed; shift ;;
  --dashboard=*) echo "e2e.sh: --dashboard takes browser or feed" >&2; exit 2 ;;
esac
build=${1:-build}
seconds=${2:-5}
server_bin="$build/src/brivvo-server"
client_bin="$build/src/brivvo"
for tool in nginx wrk curl "$server_bin" "$client_bin"; do
  command -v "$tool" >/dev/null || { echo "e2e.sh: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/lib.sh
source bench/lib.sh

# ---- nginx: the fast local server ----
mkdir -p "$work/www"
head -c 100 /dev/zero | tr '\0' 'a' >"$work/www/100b"
head -c 1048576 /dev/zero | tr '\0' 'b' >"$work/www/1m"
head -c $((256 * 1048576)) /dev/zero >"$work/www/256m"
nginx_port=$(free_port)
write_nginx_conf "$work" "$nginx_port"
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

# ---- the tunnel service and a client with TCP ----
service_port=$(free_port)
tcp_port=$(free_port)
# The service's default settings, its access log included (to a file).
"$server_bin" --listen "127.0.0.1:$service_port" --tcp-ports "$tcp_port" \
  >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 50); do
  curl -fsS -o /dev/null "http://127.0.0.1:$service_port/healthz" 2>/dev/null && break
  sleep 0.1
done
for _ in $(seq 50); do
  curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/100b" 2>/dev/null && break
  sleep 0.1
done

mkdir -p "$work/home"
HOME="$work/home" BRIVVO_SERVER="127.0.0.1:$service_port" \
  "$client_bin" tunnel --port "$nginx_port" --tcp >"$work/client.out" 2>"$work/client.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "Press Ctrl+C" "$work/client.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/.*Your URL: //p' "$work/client.out")
public_tcp=$(sed -n 's/.*TCP Port: //p' "$work/client.out")
if [[ -z "$url" ]]; then
  echo "e2e.sh: the client did not start:" >&2
  cat "$work/client.out" "$work/client.err" >&2
  exit 1
fi
host=${url#http://}
if ! curl -fsS -o /dev/null -H "Host: $host" "http://127.0.0.1:$service_port/100b"; then
  echo "e2e.sh: the tunnel does not answer (has the client's HTTP forwarding landed?)" >&2
  exit 1
fi

# ---- wrk runs ----
# Prints "<requests/s> <p50 in microseconds>".
run_wrk() {
  local connections=$1 url=$2
  shift 2
  local threads=1
  ((connections > 1)) && threads=2
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url" |
    awk '
      /Requests\/sec/ { rps = $2 }
      /^ +50%/ {
        v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v)
        if (unit == "ms") v *= 1000; else if (unit == "s") v *= 1000000
        p50 = v
      }
      END { printf "%s %s\n", rps, p50 }'
}

printf '\n%-8s %5s | %12s %10s | %12s %10s | %7s %12s\n' \
  size conns "direct req/s" "p50 us" "tunnel req/s" "p50 us" ratio "added p50 us"
for size in 100b 1m; do
  for connections in 1 64; do
    read -r direct_rps direct_p50 < <(run_wrk "$connections" "http://127.0.0.1:$nginx_port/$size")
    read -r tunnel_rps tunnel_p50 < <(run_wrk "$connections" \
      "http://127.0.0.1:$service_port/$size" -H "Host: $host")
    awk -v s="$size" -v c="$connections" -v dr="$direct_rps" -v dp="$direct_p50" \
      -v tr="$tunnel_rps" -v tp="$tunnel_p50" 'BEGIN {
        printf "%-8s %5d | %12.0f %10.0f | %12.0f %10.0f | %6.1f%% %12.0f\n",
          s, c, dr, dp, tr, tp, (dr > 0 ? 100 * tr / dr : 0), tp - dp }'
  done
done

# ---- TCP throughput ----
if [[ -n "$public_tcp" ]]; then
  direct=$(curl -sS -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port/256m")
  tunnel=$(curl -sS -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$public_tcp/256m")
  awk -v d="$direct" -v t="$tunnel" 'BEGIN {
    printf "\nTCP, 256 MiB download: direct %.0f MB/s, through the public TCP port %.0f MB/s (%.1f%%)\n",
      d / 1e6, t / 1e6, (d > 0 ? 100 * t / d : 0) }'
fi

# ---- the same tunnel runs with one dashboard open ----
if [[ -n "$dashboard" ]]; then
  dashboard_url=$(sed -n 's/.*Dashboard: //p' "$work/client.out")
  viewer=""
  open_viewer() {
    if [[ $dashboard == browser ]]; then
      node tests/browser/open_dashboard.mjs "$dashboard_url" >"$work/viewer.out" 2>&1 &
      viewer=$!
      for _ in $(seq 150); do
        grep -q '^open' "$work/viewer.out" 2>/dev/null && break
        kill -0 "$viewer" 2>/dev/null || { cat "$work/viewer.out" >&2; exit 1; }
        sleep 0.1
      done
    else
      curl -sN -o /dev/null "${dashboard_url/dashboard\?/dashboard/events?}" &
      viewer=$!
      sleep 0.5
    fi
    pids+=("$viewer")
  }
  close_viewer() {
    kill "$viewer" 2>/dev/null || true
    wait "$viewer" 2>/dev/null || true
  }

  printf '\nWith one dashboard open (%s), same tunnel, runs side by side:\n' "$dashboard"
  printf '%-8s %5s | %12s %10s | %12s %10s | %7s\n' \
    size conns "without r/s" "p50 us" "with r/s" "p50 us" ratio
  for size in 100b 1m; do
    for connections in 1 64; do
      read -r plain_rps plain_p50 < <(run_wrk "$connections" \
        "http://127.0.0.1:$service_port/$size" -H "Host: $host")
      open_viewer
      read -r open_rps open_p50 < <(run_wrk "$connections" \
        "http://127.0.0.1:$service_port/$size" -H "Host: $host")
      close_viewer
      awk -v s="$size" -v c="$connections" -v pr="$plain_rps" -v pp="$plain_p50" \
        -v wr="$open_rps" -v wp="$open_p50" 'BEGIN {
          printf "%-8s %5d | %12.0f %10.0f | %12.0f %10.0f | %6.1f%%\n",
            s, c, pr, pp, wr, wp, (pr > 0 ? 100 * wr / pr : 0) }'
    done
  done
fi
