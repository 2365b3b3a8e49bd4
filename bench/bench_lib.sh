# Shared pieces of the benchmark scripts: sourced, never run.

# bench_scratch <base folder>: a scratch folder $T below it and the list PIDS of servers
# started, all stopped and removed at exit.
bench_scratch() {
    T=$(mktemp -d -p "$1")
    PIDS=()
    trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
          for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
          rm -rf "$T"' EXIT
}

# secs <command>: the best of three wall-clock times of a shell command, in seconds; a
# command that fails ends the benchmark (no figure is printed for a run that did not work).
secs() {
    local best="" t0 t1 d
    for _ in 1 2 3; do
        t0=$(date +%s.%N)
        bash -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; exit 1; }
        t1=$(date +%s.%N)
        d=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$d < $best" | bc -l)" = 1 ]; then best=$d; fi
    done
    echo "$best"
}

# bench_nginx <scratch folder> <root folder>: a private nginx on a free loopback port
# serving the root folder, its files and pid (nginx.pid) in the scratch folder; sets
# NGINX_PORT. Fails when nginx does not start; the caller stops it through the pid file.
bench_nginx() {
    local dir=$1 root=$2
    mkdir -p "$dir/tmp"
    NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$dir/nginx.conf" <<CONF
daemon on;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $dir/tmp;
    proxy_temp_path $dir/tmp;
    fastcgi_temp_path $dir/tmp;
    uwsgi_temp_path $dir/tmp;
    scgi_temp_path $dir/tmp;
    sendfile on;
    server { listen 127.0.0.1:$NGINX_PORT; root $root; }
}
CONF
    nginx -c "$dir/nginx.conf" -p "$dir"
}
