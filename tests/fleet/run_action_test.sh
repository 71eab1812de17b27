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
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
    port=$(free_port)
    (cd "$d" && exec ./installer-server -port "$port" >"$d/daemon.log" 2>&1) &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$d/installer.token" ] && curl -s -o /dev/null "http://127.0.0.1:$port/web/" && break
        sleep 0.1
    done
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
