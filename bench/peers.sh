#!/usr/bin/env bash
# brivvo next to the tunnels people would otherwise reach for, in one run:
# wrk at nginx directly, through one raw TCP hop (socat), through an SSH
# remote forward (ssh -R to a throw-away sshd) and through brivvo-server +
# brivvo tunnel, each with its defaults.
#
#   bench/peers.sh [build-dir] [seconds-per-run] [repetitions]
#                                                 (defaults: build, 5, 3)
#   NGINX_WORKERS=N bench/peers.sh ...   nginx with N workers (1 unless set),
#                                        so the origin is no longer the limit
#
# Loads: 100 bytes at 50 connections (throughput), 100 bytes at 1 connection
# (latency: p50 and p99), 1 MiB at 10 connections, and 1 MiB uploads (POST)
# at 10 connections. When brivvo-server
# knows --no-streaming, brivvo runs twice: streaming (the default) and with
# every exchange whole ("brivvo whole"), so the two compare in one run. The
# same loads also go through a brivvo TCP tunnel ("brivvo --tcp": the HTTP as a
# byte stream on its public TCP port, as the other tunnels carry it). Last,
# one TCP stream carries 1 GiB from the local side to the visitor through each
# path (brivvo through its public TCP port), timed three times. Each repetition runs
# every path under every load, paths side by side within a load, so a noisy
# moment hits all of them alike; the table shows medians over repetitions.
# Also printed: the CPU the tunnel's own processes spend per request under the
# 50-connection load (for direct, nginx's), in all and as user and system
# time, the system calls they make per
# request (perf, in a run of their own), and their resident memory before any
# load and at its peak.
#
# Everything listens on 127.0.0.1 at free ports and is stopped by PID when the
# script ends. Needs nginx-light, wrk, curl, socat and openssh-server
# (scripts/bootstrap installs them); sshd runs from a config, host key and
# client key made for the run, as the current user.
set -euo pipefail
printf '$ %s\n\n' "$0${*:+ $*}"
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-5}
repetitions=${3:-3}
server_bin="$build/src/brivvo-server"
client_bin="$build/src/brivvo"
sshd_bin=/usr/sbin/sshd
[[ $seconds =~ ^[1-9][0-9]*$ && $repetitions =~ ^[1-9][0-9]*$ ]] ||
  { echo "peers.sh: seconds and repetitions are positive whole numbers" >&2; exit 2; }
for tool in nginx wrk curl socat ssh ssh-keygen "$sshd_bin" "$server_bin" "$client_bin"; do
  command -v "$tool" >/dev/null || { echo "peers.sh: $tool not found" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
made_privsep_dir=""

# A process's descendants, children first, by PID.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null || true); do
    echo "$child"
    descendants "$child"
  done
}

cleanup() {
  local all=() pid
  # sshd sessions and socat's connection children are not ours to wait for,
  # so they are collected by PID before their parents go.
  for pid in "${pids[@]}"; do
    all+=("$pid")
    for child in $(descendants "$pid"); do all+=("$child"); done
  done
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for pid in "${all[@]}"; do
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  [[ -z $made_privsep_dir ]] || rmdir "$made_privsep_dir" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/lib.sh
source bench/lib.sh


# ---- nginx: the local server every path ends at ----
mkdir -p "$work/www"
head -c 100 /dev/zero | tr '\0' 'a' >"$work/www/100b"
head -c 1048576 /dev/zero | tr '\0' 'b' >"$work/www/1m"
# The upload load: every request a POST of 1 MiB.
cat >"$work/upload.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("u", 1048576)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
nginx_port=$(free_port)
nginx_workers=${NGINX_WORKERS:-1}
write_nginx_conf "$work" "$nginx_port" "$nginx_workers"
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_for "http://127.0.0.1:$nginx_port/100b" || fail "nginx did not start" "$work/nginx-error.log"

# ---- socat: one raw TCP hop, a process per connection ----
socat_port=$(free_port)
# nodelay both ways, as any tunnel for request/response traffic sets it.
socat "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork,nodelay" \
  "TCP:127.0.0.1:$nginx_port,nodelay" \
  2>"$work/socat.err" &
socat_pid=$!
pids+=("$socat_pid")
wait_for "http://127.0.0.1:$socat_port/100b" || fail "socat does not forward" "$work/socat.err"

# ---- ssh -R: a throw-away sshd, and a client forwarding a port on it back to nginx ----
user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -C peers-host -f "$work/ssh_host_key"
ssh-keygen -q -t ed25519 -N '' -C peers-client -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
sshd_port=$(free_port)
cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $work/ssh_host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
AllowUsers $user
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding remote
GatewayPorts no
X11Forwarding no
PermitTTY no
PrintMotd no
EOF
# Run as root, sshd insists on its privilege separation directory, which the
# system's own sshd service would make; made here if missing, removed after.
if [[ $(id -u) -eq 0 && ! -d /run/sshd ]]; then
  mkdir -m 0755 /run/sshd
  made_privsep_dir=/run/sshd
fi
"$sshd_bin" -t -f "$work/sshd_config" 2>"$work/sshd.err" || fail "sshd refuses its config" "$work/sshd.err"
"$sshd_bin" -D -e -f "$work/sshd_config" 2>>"$work/sshd.err" &
sshd_pid=$!
pids+=("$sshd_pid")
for _ in $(seq 50); do
  grep -q "Server listening" "$work/sshd.err" 2>/dev/null && break
  kill -0 "$sshd_pid" 2>/dev/null || fail "sshd did not start" "$work/sshd.err"
  sleep 0.1
done
ssh_port=$(free_port)
# -F /dev/null: OpenSSH's built-in client defaults (cipher included), not
# whatever this machine's or this user's ssh_config says.
# The TCP source of the stream test: 1 GiB to each connection, then the end.
tcp_bytes=$((1 << 30))
source_port=$(free_port)
socat "TCP-LISTEN:$source_port,bind=127.0.0.1,reuseaddr,fork" \
  SYSTEM:"head -c $tcp_bytes /dev/zero" 2>"$work/source.err" &
pids+=($!)
socat_tcp_port=$(free_port)
socat "TCP-LISTEN:$socat_tcp_port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$source_port" \
  2>"$work/socat-tcp.err" &
pids+=($!)
ssh_tcp_port=$(free_port)
ssh -N -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o ExitOnForwardFailure=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=5 \
  -i "$work/client_key" -p "$sshd_port" \
  -R "127.0.0.1:$ssh_port:127.0.0.1:$nginx_port" \
  -R "127.0.0.1:$ssh_tcp_port:127.0.0.1:$source_port" "$user@127.0.0.1" \
  </dev/null >"$work/ssh.out" 2>"$work/ssh.err" &
ssh_pid=$!
pids+=("$ssh_pid")
wait_for "http://127.0.0.1:$ssh_port/100b" || fail "the ssh -R port does not answer" "$work/ssh.err" "$work/sshd.err"
ssh_cipher=$(ssh -F /dev/null -G 127.0.0.1 2>/dev/null | sed -n 's/^ciphers \([^,]*\).*/\1/p')

# ---- brivvo: the service with its defaults (access log on) and a client ----
service_port=$(free_port)
"$server_bin" --listen "127.0.0.1:$service_port" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
wait_for "http://127.0.0.1:$service_port/healthz" || fail "brivvo-server did not start" "$work/server.err"
mkdir -p "$work/home"
HOME="$work/home" BRIVVO_SERVER="127.0.0.1:$service_port" \
  "$client_bin" tunnel --port "$nginx_port" >"$work/client.out" 2>"$work/client.err" &
client_pid=$!
pids+=("$client_pid")
for _ in $(seq 100); do
  grep -q "Press Ctrl+C" "$work/client.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/.*Your URL: //p' "$work/client.out")
[[ -n "$url" ]] || fail "the client did not start" "$work/client.out" "$work/client.err"
host=${url#http://}
wait_for "http://127.0.0.1:$service_port/100b" -H "Host: $host" ||
  fail "the tunnel does not answer" "$work/client.err" "$work/server.err"

# brivvo_client NAME SERVICE-PORT LOCAL-PORT [OPTIONS...]: a client in the
# background, its banner in $work/NAME.out once it is up.
brivvo_client() {
  local name=$1 port=$2 local_port=$3
  shift 3
  mkdir -p "$work/home-$name"
  HOME="$work/home-$name" BRIVVO_SERVER="127.0.0.1:$port" \
    "$client_bin" tunnel --port "$local_port" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "Press Ctrl+C" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the $name client did not start" "$work/$name.out" "$work/$name.err"
}

# ---- the same with every exchange whole, when the service can say so ----
paths=(direct socat ssh brivvo)
declare -A target extra label
if "$server_bin" --help 2>/dev/null | grep -q -- --no-streaming; then
  whole_port=$(free_port)
  "$server_bin" --listen "127.0.0.1:$whole_port" --no-streaming >"$work/whole-server.out" \
    2>"$work/whole-server.err" &
  whole_server_pid=$!
  pids+=("$whole_server_pid")
  wait_for "http://127.0.0.1:$whole_port/healthz" || fail "the whole-exchange service did not start"
  brivvo_client whole "$whole_port" "$nginx_port"
  whole_client_pid=${pids[-1]}
  whole_host=$(sed -n 's/.*Your URL: http:\/\///p' "$work/whole.out")
  wait_for "http://127.0.0.1:$whole_port/100b" -H "Host: $whole_host" ||
    fail "the whole-exchange tunnel does not answer" "$work/whole.err"
  paths+=(whole)
  target[whole]="http://127.0.0.1:$whole_port"
  extra[whole]="Host: $whole_host"
  label[whole]="brivvo whole"
fi

# ---- brivvo's TCP tunnel to the same nginx: the HTTP carried as a byte stream ----
# The same service and engine, without the HTTP replay on either end: what
# ssh -R and socat do. It shows how much of brivvo's cost is the link and
# how much is reading and rewriting each request and response.
brivvo_client pipe "$service_port" "$nginx_port" --tcp
pipe_client_pid=${pids[-1]}
pipe_port=$(sed -n 's/.*TCP Port: //p' "$work/pipe.out")
pipe_port=${pipe_port##*:}
wait_for "http://127.0.0.1:$pipe_port/100b" || fail "the brivvo TCP tunnel does not answer" "$work/pipe.err"
paths+=(pipe)
target[pipe]="http://127.0.0.1:$pipe_port"
label[pipe]="brivvo --tcp"

# ---- what each path is ----
target[direct]="http://127.0.0.1:$nginx_port"
target[socat]="http://127.0.0.1:$socat_port"
target[ssh]="http://127.0.0.1:$ssh_port"
target[brivvo]="http://127.0.0.1:$service_port"
extra[brivvo]="Host: $host"
label[direct]=direct label[socat]=socat label[ssh]="ssh -R" label[brivvo]=brivvo

# The processes whose CPU counts for a path, as "name=pid[+]" words; a "+"
# adds the process's descendants (sshd's sessions).
declare -A cpu_procs
cpu_procs[direct]="nginx=$nginx_pid+"
cpu_procs[socat]="socat=$socat_pid"
cpu_procs[ssh]="ssh=$ssh_pid sshd=$sshd_pid+"
cpu_procs[brivvo]="brivvo=$client_pid server=$server_pid"
[[ -n ${whole_client_pid:-} ]] && cpu_procs[whole]="brivvo=$whole_client_pid server=$whole_server_pid"
cpu_procs[pipe]="brivvo=$pipe_client_pid server=$server_pid"

# utime+stime, and those of reaped children (socat's per-connection ones), in
# clock ticks, of a PID and optionally its descendants; with "split", user
# and system time apart, as "user:system".
cpu_ticks() {
  local pid=$1 with_children=$2 split=${3:-} user=0 system=0 p stat list=() u s
  [[ $with_children == + ]] && mapfile -t list < <(descendants "$pid")
  list+=("$pid")
  for p in "${list[@]}"; do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    # Fields after "pid (comm) ": utime stime cutime cstime are the 12th to 15th.
    read -r u s < <(awk '{ print $12 + $14, $13 + $15 }' <<<"${stat##*) }")
    user=$((user + u)) system=$((system + s))
  done
  if [[ -n $split ]]; then echo "$user:$system"; else echo $((user + system)); fi
}

# "name=user:system" ticks for each process of a path.
cpu_snapshot() {
  local word name pid plus out=()
  for word in ${cpu_procs[$1]}; do
    name=${word%%=*}
    pid=${word#*=}
    plus=""
    [[ $pid == *+ ]] && { plus=+; pid=${pid%+}; }
    out+=("$name=$(cpu_ticks "$pid" "$plus" split)")
  done
  echo "${out[*]}"
}

# A /proc/<pid>/status field in kB, summed over the given PIDs.
mem_kb() {
  local field=$1 total=0 p v
  shift
  for p in "$@"; do
    v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null) || v=0
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Until socat has reaped the children of a run's connections (bounded).
settle_children() {
  for _ in $(seq 50); do
    [[ -z $(ps -o pid= --ppid "$1" 2>/dev/null) ]] && return 0
    sleep 0.1
  done
}

# One wrk run. Prints "<req/s> <p50 us> <p99 us> <requests> <errors>".
run_wrk() {
  local path=$1 load=$2 threads connections file
  case $load in
    small) threads=2 connections=50 file=100b ;;
    latency) threads=1 connections=1 file=100b ;;
    big) threads=2 connections=10 file=1m ;;
    upload) threads=2 connections=10 file=upload ;;
  esac
  local args=(-t"$threads" -c"$connections" -d"${seconds}s" --latency)
  [[ $load == upload ]] && args+=(-s "$work/upload.lua")
  [[ -n ${extra[$path]:-} ]] && args+=(-H "${extra[$path]}")
  timeout $((seconds + 30)) wrk "${args[@]}" "${target[$path]}/$file" >"$work/wrk.out" ||
    fail "wrk failed on $path/$load" "$work/wrk.out"
  wrk_figures "$work/wrk.out"
}

# ---- memory before any load ----
declare -A idle_client idle_server peak_client peak_server
mapfile -t sshd_sessions < <(descendants "$sshd_pid")
idle_client[ssh]=$(mem_kb VmRSS "$ssh_pid")
idle_server[ssh]=$(mem_kb VmRSS "${sshd_sessions[@]}")
idle_client[brivvo]=$(mem_kb VmRSS "$client_pid")
idle_server[brivvo]=$(mem_kb VmRSS "$server_pid")
if [[ -n ${whole_client_pid:-} ]]; then
  idle_client[whole]=$(mem_kb VmRSS "$whole_client_pid")
  idle_server[whole]=$(mem_kb VmRSS "$whole_server_pid")
fi

# ---- the runs ----
clk_tck=$(getconf CLK_TCK)
results="$work/results"
: >"$results"
for ((rep = 1; rep <= repetitions; rep++)); do
  for load in small latency big upload; do
    for path in "${paths[@]}"; do
      printf '\rrepetition %d/%d: %-7s %-6s' "$rep" "$repetitions" "$load" "$path" >&2
      if [[ $load == small ]]; then
        before=$(cpu_snapshot "$path")
        origin_before=$(cpu_ticks "$nginx_pid" +)
      fi
      run_wrk "$path" "$load" >"$work/run"
      read -r rps p50 p99 requests errors <"$work/run"
      {
        echo "$rep $load $path rps $rps"
        echo "$rep $load $path p50 $p50"
        echo "$rep $load $path p99 $p99"
        ((errors == 0)) || echo "$rep $load $path errors $errors"
      } >>"$results"
      if [[ $load == small ]]; then
        [[ $path == socat ]] && settle_children "$socat_pid"
        after=$(cpu_snapshot "$path")
        # The origin's side of the same run: nginx's CPU per request, and the
        # share of one core that its workers kept busy.
        awk -v p="$path" -v r="$rep" -v d=$(($(cpu_ticks "$nginx_pid" +) - origin_before)) \
          -v hz="$clk_tck" -v q="$requests" -v s="$seconds" 'BEGIN {
            printf "%s small %s origin %.3f\n", r, p, (q > 0 ? d / hz * 1e6 / q : 0)
            printf "%s small %s origin_busy %.3f\n", r, p, d / hz / s }' >>"$results"
        for word in $after; do
          name=${word%%=*}
          ticks=${word#*=}
          start=$(tr ' ' '\n' <<<"$before" | sed -n "s/^$name=//p")
          awk -v n="$name" -v p="$path" -v r="$rep" -v u=$((${ticks%:*} - ${start%:*})) \
            -v s=$((${ticks#*:} - ${start#*:})) -v hz="$clk_tck" -v q="$requests" 'BEGIN {
              per = (q > 0 ? 1e6 / hz / q : 0)
              printf "%s small %s cpu:%s %.3f\n", r, p, n, (u + s) * per
              printf "%s small %s user:%s %.3f\n", r, p, n, u * per
              printf "%s small %s system:%s %.3f\n", r, p, n, s * per }' >>"$results"
        done
      fi
    done
  done
done
printf '\r%50s\r' '' >&2

# ---- system calls per request ----
# Apart from the timed runs, since counting costs a little: one more
# 50-connection run per path, with a perf counter on the raw system-call
# tracepoint attached to each of the path's processes (socat's and sshd's
# per-connection children included, found once the connections are open)
# for the middle of the run; the count per second over the run's requests
# per second.
declare -A syscalls
if perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
  for path in "${paths[@]}"; do
    printf '
system calls: %-6s' "$path" >&2
    run_wrk "$path" small >"$work/sys.run" &
    wrk_job=$!
    sleep 1
    window=$((seconds > 3 ? seconds - 2 : 1))
    counted=()
    for word in ${cpu_procs[$path]}; do
      name=${word%%=*}
      pid=${word#*=}
      list=()
      [[ $pid == *+ || $path == socat ]] && mapfile -t list < <(descendants "${pid%+}")
      list+=("${pid%+}")
      (IFS=,; timeout $((window + 10)) perf stat -x, -e raw_syscalls:sys_enter -p "${list[*]}" \
        -o "$work/sys.$name" -- sleep "$window" >/dev/null 2>&1) &
      counted+=("$name=$!")
    done
    for word in "${counted[@]}"; do wait "${word#*=}" || true; done
    wait "$wrk_job"
    read -r rps _ <"$work/sys.run"
    terms=()
    total=0
    for word in "${counted[@]}"; do
      name=${word%%=*}
      count=$(awk -F, '/raw_syscalls:sys_enter/ { print $1 + 0 }' "$work/sys.$name")
      per=$(awk -v c="${count:-0}" -v w="$window" -v r="$rps" 'BEGIN { printf "%.1f", (r > 0 ? c / w / r : 0) }')
      terms+=("$name $per")
      total=$(awk -v a="$total" -v b="$per" 'BEGIN { print a + b }')
    done
    if ((${#terms[@]} > 1)); then
      syscalls[$path]=$(printf '%.1f (%s)' "$total" "$(printf '%s + ' "${terms[@]}" | sed 's/ + $//')")
    else
      syscalls[$path]=$(printf '%.1f' "$total")
    fi
  done
  printf '\r%40s\r' '' >&2
fi

# ---- memory at its peak ----
mapfile -t sshd_sessions < <(descendants "$sshd_pid")
peak_client[ssh]=$(mem_kb VmHWM "$ssh_pid")
peak_server[ssh]=$(mem_kb VmHWM "${sshd_sessions[@]}")
peak_client[brivvo]=$(mem_kb VmHWM "$client_pid")
peak_server[brivvo]=$(mem_kb VmHWM "$server_pid")
if [[ -n ${whole_client_pid:-} ]]; then
  peak_client[whole]=$(mem_kb VmHWM "$whole_client_pid")
  peak_server[whole]=$(mem_kb VmHWM "$whole_server_pid")
fi

# ---- the table ----
median() { # median of the values of "<load> <path> <metric>" over repetitions
  awk -v l="$1" -v p="$2" -v m="$3" '$2 == l && $3 == p && $4 == m { print $5 }' "$results" |
    sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

printf '%s cores; nginx %s, socat %s, %s (cipher %s), brivvo from %s.\n' \
  "$(nproc)" "$(nginx -v 2>&1 | sed 's|.*/||')" "$(socat -V | sed -n 's/^socat version \([^ ]*\).*/\1/p')" \
  "$(ssh -V 2>&1 | sed 's/,.*//')" "${ssh_cipher:-default}" "$build"
printf 'wrk %ss per run, medians of %d repetitions, all paths in the same run.\n\n' "$seconds" "$repetitions"
echo '| path | small 50c req/s (×direct) | added p50 / p99 at 1c | 1 MiB 10c req/s (×direct) | 1 MiB upload 10c req/s (×direct) | CPU µs/req at 50c | user / system µs/req | nginx µs/req at 50c (busy) | system calls/req at 50c | client RSS idle / peak MiB | server RSS idle / peak MiB |'
echo '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'
d_small=$(median small direct rps)
d_p50=$(median latency direct p50)
d_p99=$(median latency direct p99)
d_big=$(median big direct rps)
d_upload=$(median upload direct rps)
for path in "${paths[@]}"; do
  small=$(median small "$path" rps)
  p50=$(median latency "$path" p50)
  p99=$(median latency "$path" p99)
  big=$(median big "$path" rps)
  upload=$(median upload "$path" rps)
  cpu_terms=()
  cpu_total=0 user_total=0 system_total=0
  for word in ${cpu_procs[$path]}; do
    name=${word%%=*}
    value=$(median small "$path" "cpu:$name")
    cpu_terms+=("$name $(printf '%.1f' "$value")")
    cpu_total=$(awk -v a="$cpu_total" -v b="$value" 'BEGIN { print a + b }')
    user_total=$(awk -v a="$user_total" -v b="$(median small "$path" "user:$name")" 'BEGIN { print a + b }')
    system_total=$(awk -v a="$system_total" -v b="$(median small "$path" "system:$name")" \
      'BEGIN { print a + b }')
  done
  split=$(printf '%.1f / %.1f' "$user_total" "$system_total")
  if ((${#cpu_terms[@]} > 1)); then
    cpu=$(printf '%.1f (%s)' "$cpu_total" "$(printf '%s + ' "${cpu_terms[@]}" | sed 's/ + $//')")
  else
    cpu=$(printf '%.1f (%s)' "$cpu_total" "${cpu_terms[0]% *}")
  fi
  if [[ $path == direct ]]; then
    latency=$(awk -v a="$p50" -v b="$p99" 'BEGIN { printf "%.2f / %.2f ms (base)", a / 1000, b / 1000 }')
    small_cell=$(printf '%.0f' "$small")
    big_cell=$(printf '%.0f' "$big")
    upload_cell=$(printf '%.0f' "$upload")
  else
    latency=$(awk -v a="$p50" -v b="$p99" -v da="$d_p50" -v db="$d_p99" \
      'BEGIN { printf "%+.2f / %+.2f ms", (a - da) / 1000, (b - db) / 1000 }')
    small_cell=$(awk -v v="$small" -v d="$d_small" 'BEGIN { printf "%.0f (%.2f×)", v, (d > 0 ? v / d : 0) }')
    big_cell=$(awk -v v="$big" -v d="$d_big" 'BEGIN { printf "%.0f (%.2f×)", v, (d > 0 ? v / d : 0) }')
    upload_cell=$(awk -v v="$upload" -v d="$d_upload" 'BEGIN { printf "%.0f (%.2f×)", v, (d > 0 ? v / d : 0) }')
  fi
  origin=$(awk -v u="$(median small "$path" origin)" -v b="$(median small "$path" origin_busy)" \
    'BEGIN { printf "%.1f (%.0f %%)", u, b * 100 }')
  client_mem="–" server_mem="–"
  if [[ -n ${idle_client[$path]:-} ]]; then
    client_mem="$(mib "${idle_client[$path]}") / $(mib "${peak_client[$path]}")"
    server_mem="$(mib "${idle_server[$path]}") / $(mib "${peak_server[$path]}")"
  fi
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "${label[$path]}" "$small_cell" \
    "$latency" "$big_cell" "$upload_cell" "$cpu" "$split" "$origin" "${syscalls[$path]:-–}" "$client_mem" "$server_mem"
done

echo
echo "nginx ran $nginx_workers worker process(es)."
cat <<'EOF'

CPU: user+system time of the path's own processes over the 50-connection run,
per request; nginx's alone for direct, nginx not counted for the others; then
the same apart, the time in the programs' own code and in the kernel.
brivvo --tcp: the same service and client carrying the HTTP as a byte stream
on a public TCP port, as ssh -R and socat do: no request or response is read
on either end, so no header rules, dashboard record or access-log line.
nginx: the origin's own CPU per request in the same run, and how busy that
kept it, in cores (100 % is a whole core; with one worker the origin is then
the limit).
System calls: entries into the kernel of the same processes, counted by perf
in a run of their own. RSS: the tunnel's client (brivvo, ssh) and server side (brivvo-server, the sshd
session processes summed) before any load and their high-water mark at the end;
socat's per-connection processes come and go, so none is given. socat runs
with nodelay on both sides; without it, Nagle's algorithm holds back a small
write while an earlier one is unacknowledged (milliseconds at 1 connection).
EOF
# ---- one TCP stream, the local side to the visitor ----
brivvo_client tcp "$service_port" "$source_port" --tcp
brivvo_tcp_port=$(sed -n 's/.*TCP Port: //p' "$work/tcp.out")
declare -A tcp_target
tcp_target[direct]=$source_port tcp_target[socat]=$socat_tcp_port
tcp_target[ssh]=$ssh_tcp_port tcp_target[brivvo]=$brivvo_tcp_port
echo
echo "One TCP stream: $((tcp_bytes >> 20)) MiB from the local side to the visitor, median of 3 (MiB/s):"
echo
echo '| path | MiB/s (×direct) |'
echo '|---|---:|'
declare -A tcp_rate
for path in direct socat ssh brivvo; do
  rates=()
  for _ in 1 2 3; do
    printf '\rtcp stream: %-6s' "$path" >&2
    start_ns=$(date +%s%N)
    got=$(timeout 120 socat -u "TCP:127.0.0.1:${tcp_target[$path]}" - | wc -c)
    end_ns=$(date +%s%N)
    ((got == tcp_bytes)) || fail "the $path stream carried $got bytes" "$work/tcp.err"
    rates+=("$(awk -v b="$got" -v ns=$((end_ns - start_ns)) 'BEGIN { printf "%.1f", b / 1048576 / (ns / 1e9) }')")
  done
  tcp_rate[$path]=$(printf '%s\n' "${rates[@]}" | sort -g | sed -n 2p)
done
printf '\r%30s\r' '' >&2
for path in direct socat ssh brivvo; do
  printf '| %s | %.0f (%.2f×) |\n' "${label[$path]}" "${tcp_rate[$path]}" \
    "$(awk -v a="${tcp_rate[$path]}" -v d="${tcp_rate[direct]}" 'BEGIN { print a / d }')"
done

if grep -q ' errors ' "$results"; then
  echo
  echo "Errors reported by wrk (socket errors or non-2xx responses):"
  awk '$4 == "errors" { printf "  repetition %s, %s, %s: %s\n", $1, $2, $3, $5 }' "$results"
fi
