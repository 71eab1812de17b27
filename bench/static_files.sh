#!/usr/bin/env bash
# Serves the same front-end files from the daemon and from nginx and loads both with wrk over
# loopback, one after the other, printing requests per second and the ratio daemon / nginx.
set -euo pipefail

bin=${1:-build-bench/installer-server}
secs=${SECS:-5}
conns=${CONNS:-50}
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/dist/web" "$dir/nginx"
chmod 755 "$dir"  # nginx workers run as an unprivileged user
cp "$bin" "$dir/installer-server"
head -c 1024 /dev/zero | tr '\0' 'a' > "$dir/dist/web/page.html"
head -c 102400 /dev/zero | tr '\0' 'b' > "$dir/dist/web/app.js"
printf '#!/usr/bin/env bash\n' > "$dir/service.sh"

pick_port() { shuf -i 20000-60000 -n 1; }
wait_port() {
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
        sleep 0.05
    done
    echo "nothing listens on $1" >&2
    return 1
}

dport=$(pick_port)
(cd "$dir" && exec ./installer-server -port "$dport" > /dev/null 2>&1) &
pids+=($!)
wait_port "$dport"

nport=$(pick_port)
cat > "$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    include /etc/nginx/mime.types;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $dir/nginx;
    proxy_temp_path $dir/nginx;
    fastcgi_temp_path $dir/nginx;
    uwsgi_temp_path $dir/nginx;
    scgi_temp_path $dir/nginx;
    server {
        listen 127.0.0.1:$nport;
        location /web/ { alias $dir/dist/web/; }
    }
}
CONF
nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" &
pids+=($!)
wait_port "$nport"

check() { curl -s -o /dev/null -w "%{http_code} %{size_download}" "$1"; }
rps() {
    wrk -t2 -c"$conns" -d"${secs}s" "$1" | awk '/Requests\/sec/ { print $2 }'
}
for file in page.html app.js; do
    for url in "http://127.0.0.1:$dport/web/$file" "http://127.0.0.1:$nport/web/$file"; do
        [ "$(check "$url")" = "200 $(stat -c %s "$dir/dist/web/$file")" ] || { echo "bad reply from $url" >&2; curl -si "$url" | head -3 >&2; exit 1; }
    done
    d=$(rps "http://127.0.0.1:$dport/web/$file")
    n=$(rps "http://127.0.0.1:$nport/web/$file")
    awk -v f="$file" -v d="$d" -v n="$n" \
        'BEGIN { printf "%-10s daemon %9.0f req/s   nginx (a worker per core) %9.0f req/s   ratio %.2f\n", f, d, n, d / n }'
done
