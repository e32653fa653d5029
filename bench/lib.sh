# shellcheck shell=bash
# Shared by the benchmark scripts; sourced, not run.

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# write_nginx_conf WORK PORT [WORKERS]: an nginx configuration in
# WORK/nginx.conf for WORKERS worker processes (1 unless given; more run under
# a master process, sharing the port) serving WORK/www on 127.0.0.1:PORT, with
# everything it writes kept in WORK and no access log. /upload takes a request
# of any method and answers 204 once it has read (and dropped) the body.
write_nginx_conf() {
  local work=$1 port=$2 workers=${3:-1} master=off reuse=""
  local user=""
  if ((workers > 1)); then
    master=on reuse=" reuseport"
    # Workers forked by a master started as root would run as nobody, who
    # cannot read a private work directory: they stay the caller's.
    [[ $(id -u) -eq 0 ]] && user="user root root;"
  fi
  mkdir -p "$work/www" "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
daemon off;
$user
master_process $master;
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port$reuse;
    root $work/www;
    client_max_body_size 0;
    location = /upload { return 204; }
  }
}
CONF
}

# Waits (bounded) until a GET of the URL succeeds; extra arguments go to curl.
wait_for() {
  local url=$1
  shift
  for _ in $(seq 100); do
    curl -fsS -o /dev/null --max-time 2 "$@" "$url" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# fail MESSAGE [LOG...]: says what failed, with the end of each log, and
# ends the script.
fail() {
  echo "$(basename "$0"): $1" >&2
  shift
  for log in "$@"; do [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}

# wrk_figures FILE: "<req/s> <p50 us> <p99 us> <requests> <errors>" from the
# output of wrk --latency.
wrk_figures() {
  awk '
    function us(v,   unit) {
      unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v)
      if (unit == "ms") v *= 1000; else if (unit == "s") v *= 1000000
      return v
    }
    /requests in/ { n = $1 }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = us($2) }
    /^ +99%/ { p99 = us($2) }
    /Socket errors/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END { printf "%s %s %s %s %d\n", rps, p50, p99, n, errors }' "$1"
}

# python_local_server PORT BODY_BYTES: an HTTP/1.1 server on 127.0.0.1:PORT
# answering every GET with BODY_BYTES bytes, until stopped. Start it with &:
# python takes the background job's place, so its PID is $!.
python_local_server() {
  exec python3 - "$1" "$2" <<'PY'
import http.server, sys
body = b"a" * int(sys.argv[2])
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
}

# send_requests PORT HOST COUNT: COUNT GETs of /x to 127.0.0.1:PORT with that
# Host, one at a time on one keep-alive connection; fails on any status but 200.
send_requests() {
  python3 - "$1" "$2" "$3" <<'PY'
import http.client, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
for _ in range(int(sys.argv[3])):
    connection.request("GET", "/x", headers={"Host": sys.argv[2]})
    response = connection.getresponse()
    response.read()
    assert response.status == 200, response.status
PY
}
