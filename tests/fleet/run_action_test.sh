#!/usr/bin/env bash
# The fleet playbook (examples/ansible/run_action.yml on the installer.server collection) against
# daemons on loopback, in batches of two:
#   batch 1: bravo (its start fails with exit code 3) and delta (a port nobody listens on);
#   batch 2: alpha (plain HTTP, its token by a path relative to the playbook) and charlie (HTTPS
#            with a CA of its own, given as ca_path);
#   batch 3: echo (charlie's daemon without the CA: its certificate is not trusted).
# The whole first batch fails, and the later batches must run all the same; then, with
# installer_stop_on_failure, they must not. The output of the first run is kept in
# BUILD_DIR/fleet-output.txt.
#   tests/fleet/run_action_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
command -v ansible-playbook >/dev/null || { echo "ansible-playbook missing (scripts/bootstrap test)"; exit 77; }
command -v openssl >/dev/null || { echo "openssl missing (scripts/bootstrap test)"; exit 77; }

work=$(mktemp -d /tmp/installer-fleet.XXXXXX)
pids=()
. "$src/tests/fleet/daemons.sh"
cleanup() {
    stop_daemons
    rm -rf "$work"
}
trap cleanup EXIT

# charlie's certificate, from a CA of its own that no system trusts.
pki=$work/pki
mkdir -p "$pki"
(
    cd "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
        -out ca.pem -days 2 -subj /CN=fleet-test-ca 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout charlie.key \
        -out charlie.csr -subj /CN=charlie 2>/dev/null
    echo "subjectAltName=IP:127.0.0.1" > charlie.ext
    openssl x509 -req -in charlie.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 \
        -extfile charlie.ext -out charlie.pem 2>/dev/null
)

# The playbook as an operator keeps it, with a token beside it; the inventory in a folder of its own.
play=$work/play
mkdir -p "$play/tokens" "$work/inventory/tokens"
cp "$src/examples/ansible/run_action.yml" "$play/"
declare -A url
for host in alpha bravo charlie; do
    d=$work/$host
    mkdir -p "$d/demo-state"
    cp "$build/installer-server" "$d/"
    cp -r "$build/dist" "$d/"
    cp "$src/examples/service.sh" "$d/"
    # Installed already: the start finds its images.
    touch "$d/demo-state/web.image" "$d/demo-state/api.image" "$d/demo-state/db.image"
    [ "$host" != bravo ] || touch "$d/demo-state/start-fails"
    scheme=http
    if [ "$host" = charlie ]; then
        start_daemon "$d" -tls-cert "$pki/charlie.pem" -tls-key "$pki/charlie.key" ||
            { echo "FAIL: the daemon of $host did not start"; exit 1; }
        scheme=https
    else
        start_daemon "$d" || { echo "FAIL: the daemon of $host did not start"; exit 1; }
    fi
    url[$host]=$scheme://127.0.0.1:$port
done
cp "$work/alpha/installer.token" "$play/tokens/alpha.token"
cp "$work/bravo/installer.token" "$work/inventory/tokens/bravo.token"
# Bound and closed again, never listened on: connections to it are refused.
closed_port=$(free_port)

cat > "$work/inventory/inventory.yml" <<INVENTORY
installers:
  hosts:
    bravo:
      installer_url: ${url[bravo]}
      installer_token_file: "{{ inventory_dir }}/tokens/bravo.token"
    delta:
      installer_url: http://127.0.0.1:$closed_port
      installer_token: not-asked
    alpha:
      installer_url: ${url[alpha]}
      installer_token_file: tokens/alpha.token
    charlie:
      installer_url: ${url[charlie]}
      installer_token_file: $work/charlie/installer.token
      installer_ca_path: $pki/ca.pem
    echo:
      installer_url: ${url[charlie]}
      installer_token_file: $work/charlie/installer.token
INVENTORY

fail() { echo "FAIL: $*"; exit 1; }
# Runs the playbook with the options given; sets status and log.
playbook() {
    log=$1
    shift
    set +e
    ANSIBLE_NOCOLOR=1 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_RETRY_FILES_ENABLED=0 \
        ANSIBLE_COLLECTIONS_PATH=$src/collections ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 \
        timeout 300 ansible-playbook -i "$work/inventory/inventory.yml" "$play/run_action.yml" "$@" \
        >"$log" 2>&1
    status=$?
    set -e
    cat "$log"
}
recap() { grep -E "^$1 +:" "$2" || true; }

echo "== installer_stop_on_failure=true: no batch after the first, whose hosts all fail"
playbook "$work/stop.log" -e installer_stop_on_failure=true
[ "$status" -ne 0 ] || fail "ansible-playbook exited 0 with failed hosts"
for host in alpha charlie echo; do
    grep -q "\"$host: not run (an earlier batch failed)\"" "$work/stop.log" || fail "$host ran after the failed batch"
done
[ ! -e "$work/alpha/demo-state/running" ] || fail "alpha was started"

echo "== the default: every batch runs"
playbook "$work/play.log"
cp "$work/play.log" "$build/fleet-output.txt"
# Ansible's status for a run with unreachable hosts, failed ones or not.
[ "$status" -eq 4 ] || fail "ansible-playbook exited $status, not 4 (unreachable hosts)"
for host in alpha charlie; do
    recap "$host" "$work/play.log" | grep -q "changed=1 .*unreachable=0 *failed=0" ||
        fail "$host did not change cleanly: $(recap "$host" "$work/play.log")"
    grep -qE "\"$host: start run [0-9a-f]{16} succeeded, exit code 0, [0-9.]+ s\"" "$work/play.log" ||
        fail "the summary lacks $host's run id and exit code"
done
recap bravo "$work/play.log" | grep -q "changed=0 .*unreachable=0 *failed=1" ||
    fail "bravo did not fail alone: $(recap bravo "$work/play.log")"
grep -qE "fatal: \[bravo\]: FAILED! => \{\"changed\": false, \"msg\": \"start run [0-9a-f]{16} failed with exit code 3; last output lines: .*db did not come up\"\}" \
    "$work/play.log" || fail "bravo's failure lacks its exit code or output"
grep -qE "\"bravo: FAILED start run [0-9a-f]{16} failed, exit code 3" "$work/play.log" ||
    fail "the summary lacks bravo's failure"
for host in delta echo; do
    recap "$host" "$work/play.log" | grep -q "changed=0 .*unreachable=1 *failed=0" ||
        fail "$host is not counted unreachable: $(recap "$host" "$work/play.log")"
done
grep -q "fatal: \[delta\]: UNREACHABLE! .*cannot reach the daemon at http://127.0.0.1:$closed_port: connection refused" \
    "$work/play.log" || fail "delta's cause is missing"
grep -q "fatal: \[echo\]: UNREACHABLE! .*its certificate is not trusted" "$work/play.log" ||
    fail "echo's cause is missing"
! grep -q "RETRYING" "$work/play.log" || fail "the output has RETRYING lines"
[ -e "$work/alpha/demo-state/running" ] && [ -e "$work/charlie/demo-state/running" ] ||
    fail "alpha or charlie did not start"
echo "ok: the failed batch did not stop the others; bravo failed with its exit code and output," \
    "delta and echo unreachable with their causes, alpha and charlie changed with their run ids"
