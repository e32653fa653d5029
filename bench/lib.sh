# shellcheck shell=bash
# Shared by the benchmark scripts; sourced, not run.

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# write_nginx_conf WORK PORT: an nginx configuration in WORK/nginx.conf for
# one worker serving WORK/www on 127.0.0.1:PORT, with everything it writes
# kept in WORK and no access log.
write_nginx_conf() {
  local work=$1 port=$2
  mkdir -p "$work/www" "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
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
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
}
