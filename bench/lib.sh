# Shared pieces of the benchmark scripts; source it after `pids=()` exists.

# clean_up_on_exit DIR: when the script exits, every process in `pids` is
# killed and waited for, and DIR is removed.
clean_up_on_exit() {
  cleanup_dir=$1
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$cleanup_dir"' EXIT
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until 127.0.0.1:PORT accepts (up to 30 s).
wait_port() { for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# start_nginx DIR PORT 'SERVER DIRECTIVES' ['HTTP DIRECTIVES']: nginx from a
# temporary config in DIR on 127.0.0.1:PORT (sendfile on, access_log off, long
# keep-alive, not a daemon), waited for; its pid goes to `pids` and to
# `nginx_pid`. The optional HTTP DIRECTIVES (an upstream, say) go beside the server.
start_nginx() {
  local dir=$1 port=$2 body=$3 http_directives=${4:-}
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 20000;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
events { worker_connections 15000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  default_type application/octet-stream;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  $http_directives
  server {
    listen 127.0.0.1:$port;
    $body
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$port" || { cat "$dir/logs/error.log" >&2; return 1; }
}
