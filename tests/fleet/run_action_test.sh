#!/usr/bin/env bash
# The fleet playbook against three daemons on loopback, each in its own folder and port, one
# whose start fails: the play must fail exactly that host and report the others changed.
#   tests/fleet/run_action_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
command -v ansible-playbook >/dev/null || { echo "ansible-playbook missing (scripts/bootstrap test)"; exit 77; }

work=$(mktemp -d /tmp/installer-fleet.XXXXXX)
pids=()
# The keepers of the daemons' runs (their own executable, each in a session of its own that the
# script runs in), found by the executable's path, unique to this run: never by name.
end_keepers() {
    local round p pid exe left
    for round in $(seq 100); do
        left=0
        for p in /proc/[0-9]*; do
            exe=$(readlink "$p/exe" 2>/dev/null) || continue
            case $exe in
            "$work"/*/installer-server)
                pid=${p#/proc/}
                left=1
                kill -KILL -- "-$pid" 2>/dev/null || true
                kill -KILL "$pid" 2>/dev/null || true
                ;;
            esac
        done
        [ "$left" = 1 ] || return 0
        sleep 0.05
    done
    echo "keepers still running under $work" >&2
}
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    end_keepers
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether process $1 holds every socket listening on TCP port $2 (and there is one): whatever
# else answers there is another process's.
owns_port() {
    local hex inodes mine i
    hex=$(printf ':%04X' "$2")
    inodes=$(awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
        /proc/net/tcp /proc/net/tcp6)
    [ -n "$inodes" ] || return 1
    mine=$(ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p')
    for i in $inodes; do grep -qx "$i" <<<"$mine" || return 1; done
}

# Starts the daemon of folder $1 on a port of its own, trying another when one was taken between
# picking and listening; sets port and adds the daemon to pids.
start_daemon() {
    local d=$1 try pid
    for try in 1 2 3 4 5; do
        port=$(free_port)
        (cd "$d" && exec ./installer-server -port "$port" >"$d/daemon.log" 2>&1) &
        pid=$!
        pids+=("$pid")
        for _ in $(seq 200); do
            if owns_port "$pid" "$port"; then return 0; fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        grep -q "address already in use" "$d/daemon.log" || { cat "$d/daemon.log"; return 1; }
        echo "port $port was taken by another process, trying another" >&2
    done
    return 1
}

inventory=$work/inventory.yml
echo "installers:" > "$inventory"
echo "  hosts:" >> "$inventory"
for host in alpha bravo charlie; do
    d=$work/$host
    mkdir -p "$d/demo-state"
    cp "$build/installer-server" "$d/"
    cp -r "$build/dist" "$d/"
    cp "$src/examples/service.sh" "$d/"
    # Installed already: the start finds its images.
    touch "$d/demo-state/web.image" "$d/demo-state/api.image" "$d/demo-state/db.image"
    [ "$host" != bravo ] || touch "$d/demo-state/start-fails"
    start_daemon "$d" || { echo "FAIL: the daemon of $host did not start"; exit 1; }
    cat >> "$inventory" <<HOST
    $host:
      installer_url: http://127.0.0.1:$port
      installer_token_file: $d/installer.token
HOST
done

set +e
ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp \
    ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 \
    timeout 300 ansible-playbook -i "$inventory" -e installer_delay=1 -e installer_retries=60 \
    "$src/examples/ansible/run_action.yml" > "$work/play.log" 2>&1
status=$?
set -e
cat "$work/play.log"

fail() { echo "FAIL: $*"; exit 1; }
[ "$status" -eq 2 ] || fail "ansible-playbook exited $status, not 2 (a host failed)"
recap() { grep -E "^$1 +:" "$work/play.log" || true; }
for host in alpha charlie; do
    recap "$host" | grep -q "changed=[1-9].*failed=0" || fail "$host did not change cleanly: $(recap "$host")"
done
recap bravo | grep -q "failed=1" || fail "bravo did not fail: $(recap bravo)"
grep -q "start run [0-9a-f]\{16\} failed with exit code 3; last output lines: .*db did not come up" \
    "$work/play.log" || fail "the failure message lacks the exit code or the output"
echo "ok: bravo failed with its exit code and output, alpha and charlie changed"
