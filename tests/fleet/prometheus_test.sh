#!/usr/bin/env bash
# Debian's Prometheus, with the example alert rules, scrapes three daemons on loopback that share
# one read-only token; an action runs on each, and the counts come back through Prometheus's
# query API.
#   tests/fleet/prometheus_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
for tool in /usr/bin/prometheus curl python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool missing (scripts/bootstrap test installs Debian's prometheus)"; exit 77; }
done

work=$(mktemp -d /tmp/installer-prom.XXXXXX)
pids=()
prom_pid=
. "$src/tests/fleet/daemons.sh"
cleanup() {
    if [ -n "$prom_pid" ]; then
        kill "$prom_pid" 2>/dev/null || true
        wait "$prom_pid" 2>/dev/null || true
    fi
    stop_daemons
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    [ -f "$work/prometheus.log" ] && tail -n 30 "$work/prometheus.log"
    exit 1
}

# One read-only token for the whole fleet, so that one scrape job serves it.
readonly_token=$(python3 -c 'import secrets, string; a = string.ascii_letters + string.digits; print("".join(secrets.choice(a) for _ in range(64)))')
printf '%s\n' "$readonly_token" > "$work/readonly.token"
chmod 600 "$work/readonly.token"

targets=()
declare -A url token
for host in alpha bravo charlie; do
    d=$work/$host
    mkdir -p "$d/demo-state"
    cp "$build/installer-server" "$d/"
    cp -r "$build/dist" "$d/"
    cp "$src/examples/service.sh" "$d/"
    install -m 600 "$work/readonly.token" "$d/installer.readonly.token"
    start_daemon "$d" || fail "the daemon of $host did not start"
    url[$host]=http://127.0.0.1:$port
    token[$host]=$(cat "$d/installer.token")
    targets+=("127.0.0.1:$port")
done

prom_port=
cat > "$work/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $src/examples/prometheus/alerts.yml
scrape_configs:
  - job_name: installer
    authorization:
      credentials_file: $work/readonly.token
    static_configs:
      - targets: [$(IFS=,; echo "${targets[*]}")]
CONFIG

# Prometheus on a port of its own, its storage in the work folder.
for try in 1 2 3 4 5; do
    prom_port=$(free_port)
    /usr/bin/prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
        --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
    prom_pid=$!
    for _ in $(seq 300); do
        owns_port "$prom_pid" "$prom_port" && break
        kill -0 "$prom_pid" 2>/dev/null || break
        sleep 0.1
    done
    owns_port "$prom_pid" "$prom_port" && break
    kill "$prom_pid" 2>/dev/null || true
    wait "$prom_pid" 2>/dev/null || true
    prom_pid=
    grep -q "address already in use" "$work/prometheus.log" || fail "prometheus did not start"
done
[ -n "$prom_pid" ] || fail "prometheus found no free port"
prom=http://127.0.0.1:$prom_port
for _ in $(seq 300); do
    curl -fs "$prom/-/ready" >/dev/null && break
    sleep 0.1
done
curl -fs "$prom/-/ready" >/dev/null || fail "prometheus never became ready"

# An action on each host: a status that succeeds everywhere, and on bravo an image check that
# fails (no images there).
for host in alpha bravo charlie; do
    curl -fs "${url[$host]}/installer?token=${token[$host]}&action=status" | grep -q '"code":100000' ||
        fail "status on $host did not succeed"
done
curl -fs "${url[bravo]}/installer?token=${token[bravo]}&action=checkStartImage" >/dev/null

# The value of a query's result series, one "instance value" line each.
query() {
    curl -fs "$prom/api/v1/query" --data-urlencode "query=$1" | python3 -c '
import json, sys
for r in json.load(sys.stdin)["data"]["result"]:
    print(r["metric"].get("instance", ""), r["value"][1])' | sort
}
# Polls a query until it gives what is wanted, within a minute.
wait_query() {
    local want=$1 q=$2 got
    for _ in $(seq 120); do
        got=$(query "$q")
        [ "$got" = "$want" ] && return 0
        sleep 0.5
    done
    fail "query $q gave [$got], not [$want]"
}

want_up=$(for t in "${targets[@]}"; do echo "$t 1"; done | sort)
wait_query "$want_up" 'up{job="installer"}'
want_status=$(for t in "${targets[@]}"; do echo "$t 1"; done | sort)
wait_query "$want_status" 'installer_runs_total{action="status",state="succeeded"}'
wait_query "${targets[1]} 1" 'installer_runs_total{action="checkStartImage",state="failed"}'
wait_query "" 'installer_runs_total{state="failed",action!="checkStartImage"}'
# The example rules loaded and were evaluated: no daemon is down.
curl -fs "$prom/api/v1/rules" | grep -q '"name":"InstallerDown"' || fail "the example rules were not loaded"
echo "ok: Prometheus scraped three daemons with one read-only token and counted their runs"
