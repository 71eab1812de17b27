#!/usr/bin/env bash
# The .deb under a real systemd: a copy of the bare Debian 12 root (tests/package/base_root.sh,
# cached) booted with systemd-nspawn on a private network, so that the container has nothing but
# its own loopback. Everything is asked from inside it (nsenter into its PID 1's namespaces):
# apt installs the package, systemctl drives its units, curl asks the daemon on 127.0.0.1.
# The container boots once; each case is a function that takes it as the previous one left it:
#   - install before the product: the runner stops at once saying why, not restarted, and the
#     daemon is ready without it; with the product, both services and the socket active, the
#     socket listening, the daemon as its own user without capability, answering;
#   - clients in a tight loop across restarts of the daemon: none refused or failed;
#   - the socket's address from the settings file after a daemon-reload;
#   - a stop with 100 event streams open is quick and ends each with its reconnect event;
#   - a daemon stuck past its watchdog interval is restarted;
#   - an action through the sandboxed daemon, its script run as root by the runner;
#   - the daemon's exposure as systemd-analyze security rates the running unit: 2.0 or less;
#   - a reload without HTTPS leaves the daemon running; HTTPS with a key root's alone, handed
#     over by systemd, and a renewed certificate served after reload-or-restart, no client
#     refused;
#   - a background run outlives a restart of each unit (a follower of its output, coming back
#     after each stream's end, gets every line once and the end), then an upgrade with apt
#     (which restarts both under the socket, which it leaves listening: clients meanwhile all
#     answered), and ends succeeded with all its output;
#   - a run started before a reinstall is cancelled after it;
#   - stop leaves no process of the package; remove stops the units and keeps the state; purge
#     leaves no unit, settings or state.
# Skipped (77), saying why, where no container can boot: not root, no systemd-nspawn, a boot
# that never comes up.
# Usage: deb_systemd.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
unit=installer-server.service
runner_unit=installer-server-runner.service
socket_unit=installer-server.socket
user=installer-server
state=/var/lib/installer-server
runner_state=/var/lib/installer-server-runner
conf=/etc/default/installer-server
exe=/usr/lib/installer-server/installer-server
# The package's default product folder: no setting to change.
product=/opt/product
base_url=http://127.0.0.1:38881
skip=77

skip_test() {
    echo "SKIP: $*" >&2
    exit $skip
}
[ "$(id -u)" -eq 0 ] || skip_test "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip_test "systemd-nspawn is missing (Debian's systemd-container)"

work=$(mktemp -d /tmp/installer-systemd-XXXXXX)
root=$work/root
machine=installer-test-$$
nspawn_pid=
leader=

# Powers the container off as nspawn does on SIGTERM (its init gets SIGRTMIN+3), bounded; then
# by force: nspawn, and the container's init, which takes every process of the container along.
stop_container() {
    [ -n "$nspawn_pid" ] || return 0
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        echo "the container did not power off within 30 s: killed" >&2
        [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
        kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=
    leader=
    remove_cgroups
}
cleanup() {
    stop_container
    # nspawn mounts in a namespace of its own; never delete through a mount that is still here.
    if ! grep -q " $root" /proc/self/mounts; then rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT
# A test stopped from outside (ctest's timeout, Ctrl-C) still powers its container off.
trap 'exit 1' TERM INT HUP

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
check() {
    if ! "$@" >/dev/null 2>&1; then fail "$*"; fi
}

# A command inside the container, as a service of it would run it: in all its namespaces, at
# its root, with a clean environment, bounded in time (by the container's own timeout, which
# ends what it started there).
in_box() {
    local seconds=$1
    shift
    nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup --root --wd \
        /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        timeout --kill-after=5 "$seconds" "$@"
}
# Runs "$@" in the container until it succeeds, polling, for at most SECONDS.
until_box() {
    local seconds=$1 end
    shift
    end=$((SECONDS + seconds))
    until in_box 30 "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.2
    done
}
unit_prop() { in_box 30 systemctl show -P "$2" "$1"; }
# The processes in the container running the package's executable, one pid a line: also one
# whose file a removal has deleted.
package_pids() {
    in_box 30 sh -c 'for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null)" in "$1" | "$1 (deleted)") echo "${p#/proc/}" ;; esac
    done' sh "$exe"
}
api() { in_box 60 curl -s --max-time 30 "$@"; }
token() { in_box 30 cat "$state/installer.token"; }
# apt-get in the container; its log is NAME.log. The maintainer scripts must not complain where
# systemd runs.
apt_in_box() {
    local log=$work/$1.log
    shift
    if ! in_box 300 apt-get "$@" >"$log" 2>&1; then
        cat "$log"
        fail "apt-get $*"
        return 1
    fi
    if grep -Ei "warning|error|fail|not found" "$log"; then fail "apt-get $* printed the lines above"; fi
}

# ---- the package, built as `make package` builds it
(cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}
# The upgrade's: the same build, one revision up.
(cd "$build" && cpack -G DEB -B "$work/deb2" -D CPACK_DEBIAN_PACKAGE_RELEASE=2) >"$work/cpack2.log" 2>&1 ||
    { cat "$work/cpack2.log"; exit 1; }
deb2=$(echo "$work"/deb2/*.deb)

# ---- the root, with the package to install and a product whose script says who ran it. A
# downloadImage holds its run until the release file appears (bounded), so that the units can be
# restarted while it runs.
base=$(bash "$here/base_root.sh")
cp -a "$base" "$root"
mkdir -p "$root/srv/deb" "$root$product"
cp "$deb" "$deb2" "$root/srv/deb/"
chmod -R a+rX "$root/srv/deb"
cat >"$root$product/service.sh" <<'EOF'
#!/bin/bash
echo "$(id -u) $*" >>./calls.log
case "$1" in
status) echo "web running" ;;
downloadImage)
    echo "pulling $2 $3"
    echo $$ >./pull.pid
    for _ in $(seq 600); do
        [ -e ./release ] && break
        sleep 0.2
    done
    [ -e ./release ] || { echo "never released"; exit 5; }
    echo "pulled $2 $3"
    ;;
esac
EOF
chmod 755 "$root$product/service.sh"

# ---- boot: systemd as the container's init, on a network of its own (loopback alone), not
# registered with a machine manager (the host may run none). The console goes to a log.
# Where no systemd runs the host, nspawn keeps the control group it was started in (no manager
# makes it a scope) and puts the container into "payload" below it: each test starts it from
# a group of its own, in every hierarchy the host mounts, so that two containers never share one.
# Under a host's systemd a scope that delegates its group does that.
cgroups=()
own_cgroups() {
    local line path dir
    while IFS= read -r line; do
        path=${line#*:*:}
        case "$line" in
        0::*) dir=/sys/fs/cgroup; [ -d /sys/fs/cgroup/unified ] && dir=/sys/fs/cgroup/unified ;;
        *:name=systemd:*) dir=/sys/fs/cgroup/systemd ;;
        *) continue ;;
        esac
        dir=$dir${path%/}/$machine
        mkdir "$dir" && cgroups+=("$dir")
    done </proc/self/cgroup
}
remove_cgroups() {
    local dir
    for dir in "${cgroups[@]}"; do
        find "$dir" -depth -type d -exec rmdir {} \; 2>/dev/null
        [ ! -d "$dir" ] || echo "left behind: cgroup $dir" >&2
    done
    cgroups=()
}
boot() {
    local -a nspawn=(systemd-nspawn --quiet --boot --directory="$root" --machine="$machine"
        --private-network --register=no --keep-unit --console=read-only)
    if [ -d /run/systemd/system ]; then
        systemd-run --quiet --scope --unit="$machine" -p Delegate=yes "${nspawn[@]}" \
            </dev/null >"$work/console.log" 2>&1 &
    else
        own_cgroups
        (
            for dir in "${cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
            exec "${nspawn[@]}"
        ) </dev/null >"$work/console.log" 2>&1 &
    fi
    nspawn_pid=$!
    # The container's init: nspawn's child in a PID namespace of its own, running systemd.
    local p began=$SECONDS end=$((SECONDS + 60))
    while [ -z "$leader" ]; do
        kill -0 "$nspawn_pid" 2>/dev/null || break
        for p in $(awk -v parent="$nspawn_pid" '$4 == parent { print $1 }' /proc/[0-9]*/stat 2>/dev/null); do
            if [ "$(readlink "/proc/$p/ns/pid")" != "$(readlink /proc/self/ns/pid)" ] &&
                [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ]; then
                leader=$p
            fi
        done
        [ "$SECONDS" -lt "$end" ] || break
        [ -n "$leader" ] || sleep 0.1
    done
    if [ -z "$leader" ]; then
        tail -n 30 "$work/console.log" >&2
        skip_test "systemd-nspawn did not start systemd in the container here (its output above)"
    fi
    # Up: the boot has finished, every unit that starts at boot has started or failed.
    local running=
    end=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$end" ] && kill -0 "$nspawn_pid" 2>/dev/null; do
        running=$(in_box 30 systemctl is-system-running 2>/dev/null || true)
        case "$running" in running | degraded) break ;; esac
        sleep 0.2
    done
    case "$running" in
    running) ;;
    degraded)
        echo "the container's systemd runs, degraded; its failed units:"
        in_box 30 systemctl --failed --no-legend --plain || true
        ;;
    *)
        tail -n 30 "$work/console.log" >&2
        skip_test "the container's systemd did not come up within 120 s (is-system-running: ${running:-no answer})"
        ;;
    esac
    echo "container $machine booted in $((SECONDS - began)) s (systemd $running)"
}

# ---- the cases, in order: each takes the container as the one before left it.

# Installed before the product: the runner stops at once with status 78 and one line saying
# why, and is not restarted (failed, not waiting to restart); the daemon answers meanwhile. With
# the product in place, a restart of the runner brings it up.
case_install() {
    local deb_in_box=/srv/deb/${deb##*/} u
    mv "$root$product" "$root$product.later"
    apt_in_box install install -y --no-install-recommends "$deb_in_box" || return 1
    check test "$(unit_prop $runner_unit ActiveState)" = failed
    check test "$(unit_prop $runner_unit ExecMainStatus)" = 78
    check test "$(unit_prop $runner_unit NRestarts)" = 0
    check grep -qx "cannot start: product folder $product: no such file or directory; set INSTALLER_PRODUCT_DIR in $conf" \
        <<<"$(in_box 30 journalctl --no-pager -o cat -u $runner_unit)"
    # Ready without the runner, after a few seconds, saying why.
    check test "$(in_box 30 systemctl is-active $unit)" = active
    check grep -q "^Serving without the runner at /run/installer-server-runner/runner.sock: " \
        <<<"$(unit_prop $unit StatusText)"
    until_box 30 curl -sf -o /dev/null "$base_url/web/" || fail "the daemon does not answer on $base_url"
    mv "$root$product.later" "$root$product"
    in_box 120 systemctl restart $runner_unit || fail "systemctl restart $runner_unit"
    # Type=notify: active once ready; the runner must stay so, the daemon must answer and see it.
    check test "$(in_box 30 systemctl is-active $runner_unit)" = active
    check test "$(in_box 30 systemctl is-active $unit)" = active
    local end=$((SECONDS + 30))
    until grep -q "^Serving on " <<<"$(unit_prop $unit StatusText)" || [ "$SECONDS" -ge "$end" ]; do
        sleep 0.2
    done
    check grep -q "^Serving on " <<<"$(unit_prop $unit StatusText)"
    # The socket holds the port: every address, dual-stack, as the daemon's own default.
    check test "$(in_box 30 systemctl is-active $socket_unit)" = active
    check test "$(in_box 30 systemctl is-enabled $socket_unit)" = enabled
    check test "$(unit_prop $socket_unit Listen)" = "[::]:38881 (Stream)"
    for u in $unit $runner_unit; do
        check test "$(in_box 30 systemctl is-active "$u")" = active
        check test "$(unit_prop "$u" NRestarts)" = 0
        check test "$(in_box 30 systemctl is-enabled "$u")" = enabled
    done
    local pid uid
    pid=$(unit_prop $unit MainPID)
    uid=$(in_box 30 id -u $user)
    check test "$(in_box 30 awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = "$uid"
    check test "$(in_box 30 awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")" = 0000000000000000
    pid=$(unit_prop $runner_unit MainPID)
    check test "$(in_box 30 awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = 0
}

case_action_as_root() {
    local reply
    reply=$(api "$base_url/installer" --data-urlencode "token=$(token)" -d action=status)
    check grep -q '"code":100000' <<<"$reply"
    check grep -q '"web running"' <<<"$reply"
    # The script ran in the product's folder as root, though the daemon holds no privilege.
    check grep -qx "0 status" "$root$product/calls.log"
    # What it made in the state folder is the daemon's user's, every file of it.
    check test -z "$(in_box 30 find "$state" ! -user $user)"
}

case_security() {
    local exposure
    exposure=$(in_box 60 systemd-analyze security --no-pager $unit 2>&1 |
        sed -n "s/^→ Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
    echo "exposure of $unit, running: ${exposure:-none}"
    [ -n "$exposure" ] || fail "systemd-analyze security $unit printed no exposure level"
    check awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
    # The runner runs the control script as root, unconfined on purpose: its figure is told only.
    echo "exposure of $runner_unit, running: $(in_box 60 systemd-analyze security --no-pager $runner_unit 2>&1 |
        sed -n "s/^→ Overall exposure level for $runner_unit: \([0-9.]*\).*/\1/p")"
}

# The state of a run, from its record.
run_state() {
    api -H "Authorization: Bearer $(token)" "$base_url/runs/$1" |
        sed -n 's/.*"state" *: *"\([a-z_]*\)".*/\1/p'
}
# Waits, bounded, until a restarted unit runs a new main process and the daemon answers.
restarted() {
    local u=$1 before=$2 end=$((SECONDS + 60)) pid
    while [ "$SECONDS" -lt "$end" ]; do
        pid=$(unit_prop "$u" MainPID)
        if [ "$(in_box 30 systemctl is-active "$u")" = active ] && [ "$pid" != 0 ] &&
            [ "$pid" != "$before" ] && in_box 30 curl -sf -o /dev/null "$base_url/web/"; then
            return 0
        fi
        sleep 0.2
    done
    return 1
}

# Starts a downloadImage whose script waits for the release file; sets pull_id and pull_pid
# (the script's process, in the container) once the script runs. 1 when it did not start.
# A background run counts as running until about a second after its end: a start refused as
# busy (100001) meanwhile is asked again.
start_pull() {
    local reply end=$((SECONDS + 30))
    rm -f "$root$product/release" "$root$product/pull.pid"
    pull_id=
    while [ -z "$pull_id" ] && [ "$SECONDS" -lt "$end" ]; do
        reply=$(api -i "$base_url/installer" --data-urlencode "token=$(token)" \
            -d action=downloadImage -d service=web -d version=1.2 | tr -d '\r')
        pull_id=$(awk -F': ' 'tolower($1) == "x-run-id" { print $2 }' <<<"$reply")
        [ -n "$pull_id" ] || grep -q '"code":100001' <<<"$reply" || break
        [ -n "$pull_id" ] || sleep 0.2
    done
    if [ -z "$pull_id" ] || ! until_box 30 test -s "$product/pull.pid"; then
        fail "downloadImage started no run"
        return 1
    fi
    pull_pid=$(cat "$root$product/pull.pid")
}
# Releases the pull and checks that its record ends succeeded with all its output.
end_pull() {
    local end=$((SECONDS + 60)) now=running
    touch "$root$product/release"
    while [ "$now" = running ] && [ "$SECONDS" -lt "$end" ]; do
        now=$(run_state "$pull_id")
        [ "$now" = running ] && sleep 0.2
    done
    check test "$now" = succeeded
    check test "$(api -H "Authorization: Bearer $(token)" "$base_url/runs/$pull_id/output")" = \
        "$(printf 'pulling web 1.2\npulled web 1.2')"
}
# The pull still runs: its script's process lives and its record says so.
check_pull_runs() {
    check in_box 30 test -d "/proc/$pull_pid"
    check test "$(run_state "$pull_id")" = running
}

# A follower of an output stream (token, URL) in the container, as EventSource does it: each time the stream
# ends without the run's end, it comes back with the last event it had (Last-Event-ID), bounded.
# Everything it was sent goes to /var/tmp/follow.
follow_start() {
    in_box 30 rm -f /var/tmp/follow /var/tmp/follow.part
    in_box 300 sh -c 'token=$1 url=$2 i=0
        while [ "$i" -lt 30 ]; do
            i=$((i + 1))
            if [ -n "$last" ]; then set -- -H "Last-Event-ID: $last"; else set --; fi
            curl -s -N --max-time 120 -H "Accept: text/event-stream" -H "Authorization: Bearer $token" \
                "$@" -o /var/tmp/follow.part "$url"
            cat /var/tmp/follow.part >>/var/tmp/follow
            grep -qx "event: end" /var/tmp/follow.part && exit 0
            id=$(sed -n "s/^id: *//p" /var/tmp/follow.part | tail -n 1)
            [ -z "$id" ] || last=$id
            sleep 1
        done
        exit 1' sh "$1" "$2" >/dev/null 2>&1 &
    follow_pid=$!
}

# A background run outlives a restart of each unit; a follower of its output meanwhile gets each
# line once, a reconnect event at the daemon's restart, and the end.
case_background_survives_restarts() {
    local u before end
    start_pull || return 1
    follow_start "$(token)" "$base_url/runs/$pull_id/output"
    end=$((SECONDS + 30))
    until grep -qx "data: pulling web 1.2" "$root/var/tmp/follow" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; do
        sleep 0.1
    done
    for u in $unit $runner_unit; do
        before=$(unit_prop "$u" MainPID)
        in_box 120 systemctl restart "$u" || fail "systemctl restart $u"
        restarted "$u" "$before" || fail "$u did not come back after its restart"
        check_pull_runs
    done
    end_pull
    wait "$follow_pid" || fail "the follower saw no end"
    check test "$(grep -cx "data: pulling web 1.2" "$root/var/tmp/follow")" = 1
    check test "$(grep -cx "data: pulled web 1.2" "$root/var/tmp/follow")" = 1
    check grep -qx "event: reconnect" "$root/var/tmp/follow"
    check test "$(grep -x "event: end" -A1 "$root/var/tmp/follow" | grep -cE '"state" *: *"succeeded"')" = 1
}

# Clients one after another in a tight loop in the container, one connection each, to the
# daemon's URL (or the one given: HTTPS, whatever its certificate), until clients_end (at most
# 5000 of them, 300 s): started once the first has been answered.
clients_start() {
    rm -f "$root/var/tmp/clients.stop" "$work/clients.log"
    in_box 300 sh -c 'i=0
        while [ "$i" -lt 5000 ] && [ ! -e /var/tmp/clients.stop ]; do
            i=$((i + 1))
            code=$(curl -sk -o /dev/null -w "%{http_code}" --max-time 10 "$1/web/") || code="$code failed $?"
            echo "$code"
        done' sh "${1:-$base_url}" >"$work/clients.log" 2>&1 &
    clients_pid=$!
    local end=$((SECONDS + 30))
    until [ -s "$work/clients.log" ] || [ "$SECONDS" -ge "$end" ]; do sleep 0.1; done
}
# Lets the clients go on for a few more answers, stops them, and fails unless every connection
# was answered 200. WHAT names the action they spanned.
clients_end() {
    local what=$1 before total ok end=$((SECONDS + 30))
    before=$(wc -l <"$work/clients.log")
    until [ "$(wc -l <"$work/clients.log")" -ge $((before + 20)) ] || [ "$SECONDS" -ge "$end" ]; do
        sleep 0.1
    done
    touch "$root/var/tmp/clients.stop"
    wait "$clients_pid" || true
    total=$(wc -l <"$work/clients.log")
    ok=$(grep -cx 200 "$work/clients.log" || true)
    echo "$what: $ok of $total connections answered"
    [ "$total" -gt 20 ] || fail "$what: only $total connections made"
    if [ "$ok" -ne "$total" ]; then
        grep -vx 200 "$work/clients.log" | sort | uniq -c
        fail "$what: $((total - ok)) of $total connections not answered"
    fi
}

# The daemon restarted under clients in a tight loop: the socket stays, none is refused.
case_restart_refuses_none() {
    local socket_since i before
    socket_since=$(unit_prop $socket_unit ActiveEnterTimestampMonotonic)
    clients_start
    for i in 1 2 3; do
        before=$(unit_prop $unit MainPID)
        in_box 120 systemctl restart $unit || fail "systemctl restart $unit"
        restarted $unit "$before" || fail "$unit did not come back after restart $i"
    done
    clients_end "3 restarts of $unit"
    check test "$(unit_prop $socket_unit ActiveEnterTimestampMonotonic)" = "$socket_since"
}

# The settings' address reaches the socket through the generator at a daemon-reload and a
# restart of the socket (which restarts the daemon); the shipped settings again afterwards.
case_socket_address() {
    cp "$root$conf" "$work/conf.saved"
    sed -i -e 's/^INSTALLER_PORT=.*/INSTALLER_PORT=38882/' -e 's/^INSTALLER_LISTEN=.*/INSTALLER_LISTEN=127.0.0.1/' \
        "$root$conf"
    in_box 60 systemctl daemon-reload || fail "systemctl daemon-reload"
    in_box 120 systemctl restart $socket_unit || fail "systemctl restart $socket_unit"
    check test "$(unit_prop $socket_unit Listen)" = "127.0.0.1:38882 (Stream)"
    # The daemon, restarted with the socket, becomes active once ready.
    until_box 30 systemctl is-active --quiet $unit || fail "$unit not active after the socket's restart"
    until_box 30 curl -sf -o /dev/null "http://127.0.0.1:38882/web/" || fail "no answer on the configured port"
    check grep -q "Server Listen 127.0.0.1:38882" <<<"$(in_box 30 journalctl --no-pager -o cat -u $unit)"
    cp "$work/conf.saved" "$root$conf"
    in_box 60 systemctl daemon-reload || fail "systemctl daemon-reload"
    in_box 120 systemctl restart $socket_unit || fail "systemctl restart $socket_unit"
    check test "$(unit_prop $socket_unit Listen)" = "[::]:38881 (Stream)"
    until_box 30 systemctl is-active --quiet $unit || fail "$unit not active after the socket's restart"
    until_box 30 curl -sf -o /dev/null "$base_url/web/" || fail "no answer on the shipped port"
}

# A stop with 100 event streams open: at once (the streams do not wait for their heartbeat nor
# the stop for its grace), and each stream gets the event that tells its client to come back.
case_stop_with_streams() {
    local began took end n=100 opened
    in_box 30 rm -rf /var/tmp/streams
    in_box 30 mkdir /var/tmp/streams
    in_box 120 sh -c 'i=0
        while [ "$i" -lt "$1" ]; do
            i=$((i + 1))
            curl -s -N --max-time 90 -H "Accept: text/event-stream" -H "Authorization: Bearer $2" \
                -o "/var/tmp/streams/$i" "$3/runs" &
        done
        wait' sh "$n" "$(token)" "$base_url" &
    local streams=$!
    # Each stream open: the daemon has sent the records it starts with (the runs of the cases
    # before).
    end=$((SECONDS + 60))
    while :; do
        opened=$(find "$root/var/tmp/streams" -type f -size +0 | wc -l)
        [ "$opened" -lt "$n" ] && [ "$SECONDS" -lt "$end" ] || break
        sleep 0.1
    done
    check test "$opened" = "$n"
    began=$(date +%s%N)
    in_box 60 systemctl stop $unit || fail "systemctl stop $unit"
    took=$((($(date +%s%N) - began) / 1000000))
    echo "stop with $n event streams open: $took ms"
    # Far below the stop's grace for requests (10 s), which a stream that waited would use up.
    [ "$took" -lt 5000 ] || fail "the stop took $took ms"
    wait "$streams" || true
    check test "$(grep -lx "event: reconnect" "$root"/var/tmp/streams/* | wc -l)" = "$n"
    check test "$(grep -lx "retry: 1000" "$root"/var/tmp/streams/* | wc -l)" = "$n"
    in_box 120 systemctl start $unit || fail "systemctl start $unit"
    until_box 30 curl -sf -o /dev/null "$base_url/web/" || fail "the daemon does not answer after a start"
}

# A daemon whose accept loop stops telling it is alive is restarted by the watchdog, and serves
# again. The interval is shortened for the test by a drop-in, taken away afterwards.
case_watchdog() {
    local before dropin=/run/systemd/system/$unit.d
    in_box 30 mkdir -p "$dropin"
    printf '[Service]\nWatchdogSec=2s\nTimeoutAbortSec=2s\n' >"$root$dropin/watchdog.conf"
    in_box 60 systemctl daemon-reload || fail "systemctl daemon-reload"
    in_box 120 systemctl restart $unit || fail "systemctl restart $unit"
    until_box 30 curl -sf -o /dev/null "$base_url/web/" || fail "no answer after the restart"
    before=$(unit_prop $unit MainPID)
    # The shell's own kill: the container may have no /bin/kill.
    in_box 30 sh -c 'kill -STOP "$1"' sh "$before"
    restarted $unit "$before" || fail "$unit was not restarted by its watchdog"
    check grep -qi "watchdog timeout" <<<"$(in_box 30 journalctl --no-pager -o cat -u $unit)"
    in_box 30 rm -rf "$dropin"
    in_box 60 systemctl daemon-reload || fail "systemctl daemon-reload"
    in_box 120 systemctl restart $unit || fail "systemctl restart $unit"
    until_box 30 curl -sf -o /dev/null "$base_url/web/" || fail "no answer after the restart"
}

# Without HTTPS a reload has nothing to read anew: the same process goes on answering.
case_reload_without_tls() {
    local before
    before=$(unit_prop $unit MainPID)
    in_box 60 systemctl reload $unit || fail "systemctl reload $unit"
    check test "$(in_box 30 systemctl is-active $unit)" = active
    check test "$(unit_prop $unit MainPID)" = "$before"
    check in_box 30 curl -sf -o /dev/null "$base_url/web/"
}

# The subject of the certificate the daemon serves over HTTPS on loopback.
served_subject() {
    in_box 30 curl -skv -o /dev/null --max-time 10 "https://127.0.0.1:38881/web/" 2>&1 |
        sed -n 's/^\* *subject: *//p'
}
# HTTPS with a key that is root's alone: systemd reads it and hands it over, once a daemon-reload
# has turned the settings into credentials; before that the daemon stops with the line that says
# so. A renewed certificate is served after reload-or-restart, which now restarts (no reload),
# refusing no client. Plain HTTP again afterwards, for the cases that follow.
case_tls_root_only_key() {
    local dir=/etc/installer-test name before
    mkdir -p "$root$dir"
    for name in one two; do
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$name" \
            -keyout "$root$dir/$name.key" -out "$root$dir/$name.pem" >/dev/null 2>&1 ||
            { fail "openssl could not make a certificate"; return 1; }
    done
    chown 0:0 "$root$dir"/*.key
    chmod 0600 "$root$dir"/*.key
    cp "$root$dir/one.pem" "$root$dir/cert.pem"
    cp -p "$root$dir/one.key" "$root$dir/cert.key"
    sed -i -e "s|^INSTALLER_TLS_CERT=.*|INSTALLER_TLS_CERT=$dir/cert.pem|" \
        -e "s|^INSTALLER_TLS_KEY=.*|INSTALLER_TLS_KEY=$dir/cert.key|" "$root$conf"
    # Settings changed without a daemon-reload: no credentials yet, and a key the daemon's user
    # cannot read. It stops, once, naming the file, the user and the fix.
    in_box 60 systemctl restart $unit || true
    until_box 30 sh -c "[ \"\$(systemctl show -P ActiveState $unit)\" = failed ]" ||
        fail "$unit did not stop on a key it cannot read"
    check test "$(unit_prop $unit ExecMainStatus)" = 78
    check grep -qx "cannot start: the user $user cannot read $dir/cert.key: run systemctl daemon-reload and restart the service, so that the service manager reads the files $conf names as root and hands them over" \
        <<<"$(in_box 30 journalctl --no-pager -o cat -u $unit)"

    in_box 60 systemctl daemon-reload || fail "systemctl daemon-reload"
    in_box 120 systemctl restart $unit || fail "systemctl restart $unit with HTTPS"
    until_box 30 curl -skf -o /dev/null "https://127.0.0.1:38881/web/" || fail "no HTTPS with a root-only key"
    check grep -qx "CN *= *one" <<<"$(served_subject)"
    check grep -q "Serving HTTPS with the certificate $dir/cert.pem, handed over by the service manager" \
        <<<"$(in_box 30 journalctl --no-pager -o cat -u $unit)"

    cp "$root$dir/two.pem" "$root$dir/cert.pem"
    cp -p "$root$dir/two.key" "$root$dir/cert.key"
    before=$(unit_prop $unit MainPID)
    clients_start https://127.0.0.1:38881
    in_box 120 systemctl reload-or-restart $unit || fail "systemctl reload-or-restart $unit"
    restarted_tls "$before" || fail "$unit did not come back after reload-or-restart"
    clients_end "reload-or-restart with HTTPS"
    check grep -qx "CN *= *two" <<<"$(served_subject)"
    # Credentials are read at a start only: a reload, which could not take a renewed one, is none.
    check test "$(unit_prop $unit CanReload)" = no

    sed -i -e "s|^INSTALLER_TLS_CERT=.*|INSTALLER_TLS_CERT=|" -e "s|^INSTALLER_TLS_KEY=.*|INSTALLER_TLS_KEY=|" "$root$conf"
    rm -rf "${root:?}$dir"
    in_box 60 systemctl daemon-reload || fail "systemctl daemon-reload"
    in_box 120 systemctl restart $unit || fail "systemctl restart $unit without HTTPS"
    until_box 30 curl -sf -o /dev/null "$base_url/web/" || fail "no HTTP after HTTPS was turned off"
    check test "$(unit_prop $unit CanReload)" = yes
}
# Waits, bounded, until the daemon runs a new main process serving HTTPS.
restarted_tls() {
    local end=$((SECONDS + 60)) pid
    while [ "$SECONDS" -lt "$end" ]; do
        pid=$(unit_prop $unit MainPID)
        if [ "$pid" != 0 ] && [ "$pid" != "$1" ] &&
            in_box 30 curl -skf -o /dev/null "https://127.0.0.1:38881/web/"; then
            return 0
        fi
        sleep 0.2
    done
    return 1
}

# apt upgrades to a rebuilt package while a pull runs and clients ask in a tight loop: postinst
# restarts both services but not the socket, no client is refused, the pull goes on to its end,
# the token stays.
case_upgrade() {
    local token_before daemon_before runner_before socket_since
    start_pull || return 1
    token_before=$(token)
    daemon_before=$(unit_prop $unit MainPID)
    runner_before=$(unit_prop $runner_unit MainPID)
    socket_since=$(unit_prop $socket_unit ActiveEnterTimestampMonotonic)
    clients_start
    apt_in_box upgrade install -y --no-install-recommends "/srv/deb/${deb2##*/}" || return 1
    clients_end "the upgrade"
    check test "$(unit_prop $socket_unit ActiveEnterTimestampMonotonic)" = "$socket_since"
    check test "$(in_box 30 dpkg-query -W -f='${Version}' installer-server)" = "$(dpkg-deb -f "$deb2" Version)"
    restarted $runner_unit "$runner_before" || fail "$runner_unit was not restarted by the upgrade"
    restarted $unit "$daemon_before" || fail "$unit was not restarted by the upgrade"
    check_pull_runs
    check test "$(token)" = "$token_before"
    end_pull
}

# A run started before a reinstall (a new executable file, new units' processes) is cancelled
# after it: it ends cancelled, its script is gone, and the slot is free for the next.
case_cancel_after_reinstall() {
    local end=$((SECONDS + 60)) now=running
    start_pull || return 1
    apt_in_box reinstall install -y --reinstall --no-install-recommends "/srv/deb/${deb2##*/}" || return 1
    check_pull_runs
    check test "$(api -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $(token)" \
        "$base_url/runs/$pull_id/cancel")" = 202
    while [ "$now" = running ] && [ "$SECONDS" -lt "$end" ]; do
        now=$(run_state "$pull_id")
        [ "$now" = running ] && sleep 0.2
    done
    check test "$now" = cancelled
    check until_box 30 test ! -d "/proc/$pull_pid"
    start_pull || return 1
    end_pull
}

# No process in the container runs the package's executable, nor one of its units.
check_nothing_runs() {
    local u
    check test -z "$(package_pids)"
    for u in $unit $runner_unit; do
        check test "$(in_box 30 systemctl is-active "$u")" != active
        check test "$(unit_prop "$u" MainPID)" = 0
    done
}

case_stop() {
    local u
    in_box 120 systemctl stop $socket_unit $unit $runner_unit || fail "systemctl stop"
    for u in $socket_unit $unit $runner_unit; do
        check test "$(in_box 30 systemctl is-active "$u")" = inactive
    done
    check_nothing_runs
    # Nothing listens any more.
    check test "$(in_box 30 curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base_url/web/")" = 000
    # Back as at boot, for the removal: the daemon's unit brings the socket and the runner.
    in_box 120 systemctl start $unit || fail "systemctl start $unit"
    for u in $socket_unit $unit $runner_unit; do check test "$(in_box 30 systemctl is-active "$u")" = active; done
    until_box 30 curl -sf -o /dev/null "$base_url/web/" || fail "the daemon does not answer after a start"
}

case_remove() {
    local u
    apt_in_box remove remove -y installer-server || true
    check_nothing_runs
    for u in $socket_unit $unit $runner_unit; do check test "$(unit_prop "$u" LoadState)" = not-found; done
    # The generator went with the package: its drop-in too, at the daemon-reload of the removal.
    check in_box 30 test ! -e "/run/systemd/generator/$socket_unit.d"
    check in_box 30 test -f "$state/installer.token"
    check in_box 30 test -f "$conf"
}

case_purge() {
    apt_in_box purge purge -y installer-server || true
    check_nothing_runs
    check test "$(in_box 30 dpkg-query -W -f='${db:Status-Abbrev}' installer-server 2>/dev/null || true)" = ""
    check in_box 30 test ! -e "$state"
    check in_box 30 test ! -e "$runner_state"
    check in_box 30 test ! -e "$conf"
    check test -z "$(in_box 30 find /etc/systemd -name "installer-server*")"
}

boot
for c in install action_as_root security restart_refuses_none socket_address stop_with_streams watchdog reload_without_tls tls_root_only_key background_survives_restarts upgrade cancel_after_reinstall stop remove purge; do
    echo "== $c"
    if ! "case_$c"; then
        # Later cases need what this one failed to make.
        fail "$c could not go on; the cases after it are left out"
        break
    fi
done

if [ "$failed" -ne 0 ]; then
    echo "--- the units' journal in the container:"
    in_box 60 journalctl --no-pager -o short-monotonic -u $unit -u $runner_unit | tail -n 80 || true
    exit 1
fi
echo "deb under systemd ok: $(basename "$deb") -> $(basename "$deb2") in container $machine; $SECONDS s in all"
