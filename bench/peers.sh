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
#   BASELINE=DIR bench/peers.sh ...      also an earlier build, DIR/src/brivvo
#                                        and DIR/src/brivvo-server (a build
#                                        folder or copies laid out so)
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
#
# With BASELINE, every brivvo path runs a second time through the earlier
# build, with a service and clients of its own ("brivvo (before)", "brivvo
# whole (before)", "brivvo --tcp (before)", and the TCP stream), each next to
# its counterpart within every load and repetition (the two change places
# every other repetition), in every table;
# a last table gives each brivvo row over its (before) row for throughput,
# latency and CPU per request, and names what got slower by over 5 %. Without
# it, nothing of this runs and the output is as before.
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
baseline=${BASELINE:-}
before_bins=()
if [[ -n $baseline ]]; then
  before_server_bin="$baseline/src/brivvo-server"
  before_client_bin="$baseline/src/brivvo"
  before_bins=("$before_server_bin" "$before_client_bin")
fi
sshd_bin=/usr/sbin/sshd
[[ $seconds =~ ^[1-9][0-9]*$ && $repetitions =~ ^[1-9][0-9]*$ ]] ||
  { echo "peers.sh: seconds and repetitions are positive whole numbers" >&2; exit 2; }
for tool in nginx wrk curl socat ssh ssh-keygen "$sshd_bin" "$server_bin" "$client_bin" "${before_bins[@]}"; do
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
declare -A target extra label
# For each brivvo path: its client's and its service's PID, the service's port.
declare -A client_pid_of server_pid_of service_port_of

# brivvo_client BINARY NAME SERVICE-PORT LOCAL-PORT [OPTIONS...]: a client in
# the background, its banner in $work/NAME.out once it is up.
brivvo_client() {
  local binary=$1 name=$2 port=$3 local_port=$4
  shift 4
  mkdir -p "$work/home-$name"
  HOME="$work/home-$name" BRIVVO_SERVER="127.0.0.1:$port" \
    "$binary" tunnel --port "$local_port" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "Press Ctrl+C" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the $name client did not start" "$work/$name.out" "$work/$name.err"
}

# brivvo_service BINARY NAME [OPTIONS...]: a service in the background on a
# free port, once it answers; its port in $service_port, its PID in $service_pid.
brivvo_service() {
  local binary=$1 name=$2
  shift 2
  service_port=$(free_port)
  "$binary" --listen "127.0.0.1:$service_port" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  service_pid=$!
  pids+=("$service_pid")
  wait_for "http://127.0.0.1:$service_port/healthz" || fail "the $name service did not start" "$work/$name.err"
}

# brivvo_http_path KEY LABEL SERVICE-BINARY CLIENT-BINARY [SERVICE-OPTIONS...]:
# a service of its own and a client tunnelling HTTP to nginx through it, as
# the path KEY.
brivvo_http_path() {
  local key=$1 path_label=$2 server=$3 client=$4 public_host
  shift 4
  brivvo_service "$server" "$key-server" "$@"
  brivvo_client "$client" "$key" "$service_port" "$nginx_port"
  client_pid_of[$key]=${pids[-1]}
  server_pid_of[$key]=$service_pid
  service_port_of[$key]=$service_port
  public_host=$(sed -n 's/.*Your URL: http:\/\///p' "$work/$key.out")
  wait_for "http://127.0.0.1:$service_port/100b" -H "Host: $public_host" ||
    fail "the $path_label tunnel does not answer" "$work/$key.err" "$work/$key-server.err"
  target[$key]="http://127.0.0.1:$service_port"
  extra[$key]="Host: $public_host"
  label[$key]=$path_label
}

# brivvo_paths KEY-SUFFIX LABEL-SUFFIX SERVICE-BINARY CLIENT-BINARY: the brivvo
# paths of one build, keyed brivvo, whole and pipe with KEY-SUFFIX added, their
# labels with LABEL-SUFFIX.
brivvo_paths() {
  local suffix=$1 tag=$2 server=$3 client=$4 pipe_port
  brivvo_http_path "brivvo$suffix" "brivvo$tag" "$server" "$client"
  # ---- the same with every exchange whole, when the service can say so ----
  if "$server" --help 2>/dev/null | grep -q -- --no-streaming; then
    brivvo_http_path "whole$suffix" "brivvo whole$tag" "$server" "$client" --no-streaming
  fi
  # ---- brivvo's TCP tunnel to the same nginx: the HTTP carried as a byte stream ----
  # The same service and engine, without the HTTP replay on either end: what
  # ssh -R and socat do. It shows how much of brivvo's cost is the link and
  # how much is reading and rewriting each request and response.
  brivvo_client "$client" "pipe$suffix" "${service_port_of[brivvo$suffix]}" "$nginx_port" --tcp
  client_pid_of[pipe$suffix]=${pids[-1]}
  server_pid_of[pipe$suffix]=${server_pid_of[brivvo$suffix]}
  pipe_port=$(sed -n 's/.*TCP Port: //p' "$work/pipe$suffix.out")
  pipe_port=${pipe_port##*:}
  wait_for "http://127.0.0.1:$pipe_port/100b" ||
    fail "the brivvo$tag TCP tunnel does not answer" "$work/pipe$suffix.err"
  target[pipe$suffix]="http://127.0.0.1:$pipe_port"
  label[pipe$suffix]="brivvo --tcp$tag"
}

brivvo_paths "" "" "$server_bin" "$client_bin"
[[ -z $baseline ]] || brivvo_paths -before " (before)" "$before_server_bin" "$before_client_bin"

# ---- what each path is ----
# An earlier build's path is listed right before its counterpart: the two run
# one after the other under each load.
paths=(direct socat ssh)
for kind in brivvo whole pipe; do
  [[ -n ${label[$kind-before]:-} ]] && paths+=("$kind-before")
  [[ -n ${label[$kind]:-} ]] && paths+=("$kind")
done
target[direct]="http://127.0.0.1:$nginx_port"
target[socat]="http://127.0.0.1:$socat_port"
target[ssh]="http://127.0.0.1:$ssh_port"
label[direct]=direct label[socat]=socat label[ssh]="ssh -R"

# The processes whose CPU counts for a path, as "name=pid[+]" words; a "+"
# adds the process's descendants (sshd's sessions).
declare -A cpu_procs
cpu_procs[direct]="nginx=$nginx_pid+"
cpu_procs[socat]="socat=$socat_pid"
cpu_procs[ssh]="ssh=$ssh_pid sshd=$sshd_pid+"
for path in "${!client_pid_of[@]}"; do
  cpu_procs[$path]="brivvo=${client_pid_of[$path]} server=${server_pid_of[$path]}"
done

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
# The brivvo paths with a service of their own; a --tcp client shares its
# build's service, so its memory is not told apart.
memory_paths=()
for path in "${paths[@]}"; do
  [[ $path != pipe* && -n ${client_pid_of[$path]:-} ]] && memory_paths+=("$path")
done
for path in "${memory_paths[@]}"; do
  idle_client[$path]=$(mem_kb VmRSS "${client_pid_of[$path]}")
  idle_server[$path]=$(mem_kb VmRSS "${server_pid_of[$path]}")
done

# The paths in the order repetition REP runs them: an earlier build's path and
# its counterpart change places every other repetition, so neither is always
# the one that runs second.
paths_in_order() {
  local rep=$1 i swap
  local order=("${paths[@]}")
  if ((rep % 2 == 0)); then
    for ((i = 0; i + 1 < ${#order[@]}; i++)); do
      [[ ${order[i]} == "${order[i + 1]}-before" ]] || continue
      swap=${order[i]}
      order[i]=${order[i + 1]}
      order[i + 1]=$swap
    done
  fi
  printf '%s\n' "${order[@]}"
}

# ---- the runs ----
clk_tck=$(getconf CLK_TCK)
results="$work/results"
: >"$results"
for ((rep = 1; rep <= repetitions; rep++)); do
  mapfile -t order < <(paths_in_order "$rep")
  for load in small latency big upload; do
    for path in "${order[@]}"; do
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
for path in "${memory_paths[@]}"; do
  peak_client[$path]=$(mem_kb VmHWM "${client_pid_of[$path]}")
  peak_server[$path]=$(mem_kb VmHWM "${server_pid_of[$path]}")
done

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
[[ -z $baseline ]] || printf 'brivvo (before) from %s.\n' "$baseline"
printf 'wrk %ss per run, medians of %d repetitions, all paths in the same run.\n\n' "$seconds" "$repetitions"
echo '| path | small 50c req/s (×direct) | added p50 / p99 at 1c | 1 MiB 10c req/s (×direct) | 1 MiB upload 10c req/s (×direct) | CPU µs/req at 50c | user / system µs/req | nginx µs/req at 50c (busy) | system calls/req at 50c | client RSS idle / peak MiB | server RSS idle / peak MiB |'
echo '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'
d_small=$(median small direct rps)
d_p50=$(median latency direct p50)
d_p99=$(median latency direct p99)
d_big=$(median big direct rps)
d_upload=$(median upload direct rps)
declare -A figures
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
  # Kept for the after / before table.
  figures[$path]="$small $p50 $p99 $big $upload $cpu_total"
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
if [[ -n $baseline ]]; then
  cat <<'EOF'
(before): the same paths through the earlier build's brivvo-server and brivvo
(BASELINE), each with a service and clients of its own, run next to its
counterpart under each load, first in odd repetitions and second in even ones.
EOF
fi
# ---- one TCP stream, the local side to the visitor ----
brivvo_client "$client_bin" tcp "${service_port_of[brivvo]}" "$source_port" --tcp
brivvo_tcp_port=$(sed -n 's/.*TCP Port: //p' "$work/tcp.out")
declare -A tcp_target
tcp_target[direct]=$source_port tcp_target[socat]=$socat_tcp_port
tcp_target[ssh]=$ssh_tcp_port tcp_target[brivvo]=$brivvo_tcp_port
tcp_paths=(direct socat ssh brivvo)
if [[ -n $baseline ]]; then
  brivvo_client "$before_client_bin" tcp-before "${service_port_of[brivvo-before]}" "$source_port" --tcp
  tcp_target[brivvo-before]=$(sed -n 's/.*TCP Port: //p' "$work/tcp-before.out")
  tcp_paths=(direct socat ssh brivvo-before brivvo)
fi
echo
echo "One TCP stream: $((tcp_bytes >> 20)) MiB from the local side to the visitor, median of 3 (MiB/s):"
echo
echo '| path | MiB/s (×direct) |'
echo '|---|---:|'
declare -A tcp_rate
for path in "${tcp_paths[@]}"; do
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
for path in "${tcp_paths[@]}"; do
  printf '| %s | %.0f (%.2f×) |\n' "${label[$path]}" "${tcp_rate[$path]}" \
    "$(awk -v a="${tcp_rate[$path]}" -v d="${tcp_rate[direct]}" 'BEGIN { print a / d }')"
done

# ---- each brivvo path against the earlier build's ----
if [[ -n $baseline ]]; then
  echo
  echo "After / before: each brivvo row over its (before) row, from the medians above;"
  echo "req/s and MiB/s below 1× and latency or CPU above 1× mean slower."
  echo
  echo '| path | small 50c req/s | p50 / p99 at 1c | 1 MiB 10c req/s | 1 MiB upload 10c req/s | CPU µs/req at 50c | one TCP stream MiB/s | slower by over 5 % |'
  echo '|---|---:|---:|---:|---:|---:|---:|---|'
  for path in "${paths[@]}"; do
    [[ -n ${figures[$path-before]:-} ]] || continue
    stream="– –"
    [[ -n ${tcp_rate[$path]:-} ]] && stream="${tcp_rate[$path]} ${tcp_rate[$path-before]}"
    # Each measure as "name after before sense": sense 1 where more is better.
    awk -v row="${label[$path]}" -v after="${figures[$path]}" -v before="${figures[$path-before]}" \
      -v stream="$stream" 'BEGIN {
        split("small,p50,p99,1 MiB,upload,CPU,TCP stream", name, ",")
        split("1 0 0 1 1 0 1", sense, " ")
        split(after, a, " "); split(before, b, " ")
        split(stream, t, " ")
        a[7] = t[1]; b[7] = t[2]
        slower = ""
        for (i = 1; i <= 7; i++) {
          if (a[i] == "–" || b[i] + 0 <= 0) { cell[i] = "–"; continue }
          r = a[i] / b[i]
          cell[i] = sprintf("%.2f×", r)
          if ((sense[i] && r < 0.95) || (!sense[i] && r > 1.05))
            slower = slower (slower == "" ? "" : ", ") name[i]
        }
        printf "| %s | %s | %s / %s | %s | %s | %s | %s | %s |\n", row, cell[1], cell[2], cell[3],
          cell[4], cell[5], cell[6], cell[7], (slower == "" ? "none" : slower) }'
  done
  echo
  echo "Latency here is the whole p50 and p99 at 1 connection through the path, not"
  echo "the part added to direct; CPU is the client's and the service's together."
fi

if grep -q ' errors ' "$results"; then
  echo
  echo "Errors reported by wrk (socket errors or non-2xx responses):"
  awk '$4 == "errors" { printf "  repetition %s, %s, %s: %s\n", $1, $2, $3, $5 }' "$results"
fi
