#!/usr/bin/env bash
# Installs the .deb as an administrator would, with dpkg inside a chroot of a bare Debian 12 root
# (tests/package/base_root.sh, cached), never on the host, and checks:
#   - the maintainer scripts where no systemd runs (the chroot): install makes the daemon's user
#     and its state folder, registers both units, the conffile is where the docs say;
#   - the runner and the daemon started as their units start them (user, environment file,
#     arguments, STATE_DIRECTORY, RuntimeDirectory): the runner refuses a missing product folder
#     in one line with the status that stops restarts; with one, the daemon answers on the
#     configured address as its own user with no capability, its state in the state folder, and
#     the script runs as root;
#   - an upgrade to a rebuilt package keeps the edited conffile, the token and the stage;
#   - remove keeps configuration and state, purge leaves nothing behind but the user;
#   - state left beside the executable by older versions moves into the state folder;
#   - an upgrade from the packages laid out in /opt, whose daemon ran as root, keeps the token,
#     the stage and the runs, hands them to the daemon's user and leaves nothing in /opt;
#   - where systemd runs (a recording systemctl stands in for it): start on install, restart on
#     upgrade, stop on remove;
#   - systemd-analyze verify on the installed units, and the daemon unit's exposure (2.0 or
#     less), where the root's systemd can run it.
# Usage: deb_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
unit=installer-server.service
runner_unit=installer-server-runner.service
socket_unit=installer-server.socket
user=installer-server
skip=77

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a chroot needs root"
    exit $skip
fi

work=$(mktemp -d /tmp/installer-deb-XXXXXX)
root=$work/root
daemon_pid=
runner_pid=
stop_one() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# The daemon and the root runner it hands its runs to.
stop_daemon() {
    stop_one "$daemon_pid"
    daemon_pid=
    stop_one "$runner_pid"
    runner_pid=
}
cleanup() {
    stop_daemon
    if mountpoint -q "$root/proc" 2>/dev/null; then
        timeout 10 umount "$root/proc" || umount -l "$root/proc" || true
    fi
    # Never through a mount that is still there.
    if ! mountpoint -q "$root/proc" 2>/dev/null; then rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}
check() {
    if ! "$@" >/dev/null 2>&1; then fail "$*"; fi
}
# A command inside the root, with the environment dpkg and systemd give, not the test's.
in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
dpkg_in_root() {
    local log=$work/dpkg.log
    if ! in_root dpkg "$@" >"$log" 2>&1; then
        cat "$log"
        fail "dpkg $*"
        return 1
    fi
    # The scripts must not complain where no systemd runs.
    if grep -Ei "warning|error|not found" "$log"; then fail "dpkg $* printed the lines above"; fi
}
mode_of() { stat -c %a "$root$1"; }
files_of_root() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./run -o -path ./tmp -o -path ./var/lib/dpkg \
        -o -path ./etc/passwd- -o -path ./etc/group- -o -path ./etc/shadow- -o -path ./etc/gshadow- \
        -o -path ./var/log -o -path ./var/cache/debconf -o -path ./.complete \) -prune -o -print |
        sort)
}
# Nothing is left that was not there before the package came. dpkg itself takes away /opt, which
# no package of a bare root owns, once it is empty.
check_nothing_left() {
    files_of_root >"$work/after.txt"
    local added removed
    added=$(comm -13 "$work/before.txt" "$work/after.txt")
    removed=$(comm -23 "$work/before.txt" "$work/after.txt" | grep -vx './opt' || true)
    [ -z "$added" ] || fail "$1 left behind: $added"
    [ -z "$removed" ] || fail "$1 took away: $removed"
}

# Two packages from the same build: the release and a rebuild with a higher version.
(cd "$build" && cpack -G DEB -B "$work/v1") >"$work/cpack1.log" 2>&1 || { cat "$work/cpack1.log"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/v2" -D CPACK_DEBIAN_PACKAGE_RELEASE=2) >"$work/cpack2.log" 2>&1 ||
    { cat "$work/cpack2.log"; exit 1; }
deb1=$(echo "$work"/v1/*.deb)
deb2=$(echo "$work"/v2/*.deb)
version1=$(dpkg-deb -f "$deb1" Version)
version2=$(dpkg-deb -f "$deb2" Version)
dpkg --compare-versions "$version2" gt "$version1" || { echo "no upgrade: $version1 -> $version2"; exit 1; }

base=$(bash "$here/base_root.sh")
cp -a "$base" "$root"
cp "$deb1" "$root/tmp/v1.deb"
cp "$deb2" "$root/tmp/v2.deb"
# The daemon finds its files through /proc/self/exe.
mount -t proc proc "$root/proc"
files_of_root >"$work/before.txt"
check test ! -e "$root/run/systemd/system"

# ---- install, no systemd running
dpkg_in_root -i /tmp/v1.deb || true
check test "$(in_root dpkg-query -W -f='${db:Status-Abbrev}' installer-server)" = "ii "
conf=/etc/default/installer-server
state=/var/lib/installer-server
check grep -qx " $conf [0-9a-f]*" <(in_root dpkg-query -W -f='${Conffiles}\n' installer-server)
check grep -qx "INSTALLER_PORT=38881" "$root$conf"
check grep -qx "INSTALLER_LISTEN=" "$root$conf"
check grep -qx "INSTALLER_PRODUCT_DIR=/opt/product" "$root$conf"
# Commented: every line is a comment, blank, or one setting.
check test -z "$(grep -Ev '^(#.*|[A-Z_]+=.*|)$' "$root$conf")"
check test "$(grep -c '^#' "$root$conf")" -ge 5
check test -d "$root$state"
check test "$(mode_of $state)" = 700
check test -z "$(ls -A "$root$state")"
# The daemon's own user, with no login, owns its state.
check test "$(in_root getent passwd $user | cut -d: -f7)" = /usr/sbin/nologin
check test "$(in_root stat -c %U $state)" = $user
# Registered: enabled as the unit's [Install] section says, though nothing can start it here.
check test "$(readlink "$root/etc/systemd/system/multi-user.target.wants/$unit")" = "/lib/systemd/system/$unit"
check test "$(readlink "$root/etc/systemd/system/multi-user.target.wants/$runner_unit")" = "/lib/systemd/system/$runner_unit"
home=/usr/lib/installer-server
examples=/usr/share/doc/installer-server/examples
check test "$(in_root $home/installer-server -version)" = "installer-server ${version1%-*}"
check test ! -e "$root/opt/installer-server"

if in_root systemd-analyze --version >/dev/null 2>&1; then
    if ! in_root systemd-analyze verify "/lib/systemd/system/$unit" "/lib/systemd/system/$runner_unit" \
        "/lib/systemd/system/$socket_unit" \
        >"$work/verify.log" 2>&1; then
        cat "$work/verify.log"
        fail "systemd-analyze verify $unit $runner_unit"
    fi
    # The daemon's sandbox, rated in the root it is installed in: 2.0 or less.
    exposure=$(in_root systemd-analyze security --offline=true "/lib/systemd/system/$unit" 2>&1 |
        sed -n "s/^→ Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
    echo "exposure of $unit: ${exposure:-none}"
    check awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'

else
    echo "SKIP: systemd-analyze cannot run in the root; the unit is not verified"
fi

# ---- the daemon as its unit starts it
unit_file=$root/lib/systemd/system/$unit
runner_file=$root/lib/systemd/system/$runner_unit
unit_value() { sed -n "s/^$2=//p" "$1"; }
for f in "$unit_file" "$runner_file"; do
    check grep -qx "RestartPreventExitStatus=78" "$f"
    check grep -qx "KillMode=process" "$f"
done
check grep -qx "StateDirectoryMode=0700" "$unit_file"

# Starts a unit's process in the root as systemd would from the unit file: its user (root
# unless User= says), a clean environment with Environment= and then EnvironmentFile= (which
# wins), STATE_DIRECTORY for StateDirectory= (made with its mode and given to the user, as
# systemd makes it), RuntimeDirectory=, ExecStart= with each ${NAME} as exactly one argument.
# The settings here use no quoting, so none is undone. Sets started_pid.
start_as_unit() {
    local file=$1 log=$2 as env_file name value word uid gid
    as=$(unit_value "$file" User)
    as=${as:-root}
    uid=$(in_root id -u "$as")
    gid=$(in_root id -g "$as")
    local -A vars=()
    local -a order=()
    set_var() { [ -n "${vars[$1]+x}" ] || order+=("$1"); vars[$1]=$2; }
    local -a words
    while read -ra words; do
        for word in "${words[@]}"; do set_var "${word%%=*}" "${word#*=}"; done
    done < <(unit_value "$file" Environment)
    env_file=$(unit_value "$file" EnvironmentFile)
    env_file=${env_file#-}
    if [ -f "$root$env_file" ]; then
        while IFS= read -r line; do
            [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || continue
            set_var "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        done <"$root$env_file"
    fi
    name=$(unit_value "$file" StateDirectory)
    mkdir -p "$root/var/lib/$name"
    chmod "$(unit_value "$file" StateDirectoryMode)" "$root/var/lib/$name"
    chown "$uid:$gid" "$root/var/lib/$name"
    set_var STATE_DIRECTORY "/var/lib/$name"
    name=$(unit_value "$file" RuntimeDirectory)
    if [ -n "$name" ]; then
        mkdir -p "$root/run/$name"
        chmod "$(unit_value "$file" RuntimeDirectoryMode)" "$root/run/$name"
    fi
    local -a env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
    for name in "${order[@]}"; do env+=("$name=${vars[$name]}"); done
    local -a argv=()
    read -ra words < <(unit_value "$file" ExecStart)
    for word in "${words[@]}"; do
        if [[ "$word" =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
            argv+=("${vars[${BASH_REMATCH[1]}]-}")
        else
            argv+=("$word")
        fi
    done
    local dir
    dir=$(unit_value "$file" WorkingDirectory)
    chroot --userspec="$uid:$gid" "$root" /usr/bin/env -i -C "${dir:-/}" "${env[@]}" "${argv[@]}" \
        >"$log" 2>&1 &
    started_pid=$!
}

# The runner, then once it listens on its socket the daemon, as systemd orders them.
socket=/run/installer-server-runner/runner.sock
start_units() {
    start_as_unit "$runner_file" "$work/runner.log"
    runner_pid=$started_pid
    for _ in $(seq 100); do
        [ -S "$root$socket" ] && break
        kill -0 "$runner_pid" 2>/dev/null || break
        sleep 0.1
    done
    start_as_unit "$unit_file" "$work/daemon.log"
    daemon_pid=$started_pid
}

# Waits, bounded, until the daemon answers on the address or ends; 0 when it answers.
wait_answer() {
    local url=$1
    for _ in $(seq 100); do
        curl -s -o /dev/null "$url" && return 0
        kill -0 "$daemon_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# A port nothing listens on: a connection to it is refused.
free_port() {
    local candidate
    for _ in $(seq 50); do
        candidate=$((40000 + RANDOM % 20000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    echo "no free port found" >&2
    return 1
}

# The administrator's one file: address and product folder (the port is start_listening's).
configure() {
    sed -i -e "s|^INSTALLER_LISTEN=.*|INSTALLER_LISTEN=127.0.0.1|" \
        -e "s|^INSTALLER_PRODUCT_DIR=.*|INSTALLER_PRODUCT_DIR=/srv/product|" "$root$conf"
}

# Whether the daemon holds the listening socket of the port, so that an answer there is its own.
# Its start-up line names the address before it binds, so the line proves nothing.
holds_port() {
    local hex inode
    hex=$(printf '%04X' "$1")
    for inode in $(awk -v end=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == end { print $10 }' \
        /proc/net/tcp /proc/net/tcp6); do
        [ -n "$(find "/proc/$daemon_pid/fd" -lname "socket:\[$inode\]" 2>/dev/null)" ] && return 0
    done
    return 1
}

# Starts the daemon as its unit does on a free port, set in the settings file. Another process
# may take a port between the look and the bind: a start refused for that tries another port,
# a few times. 0 once this daemon holds the port and answers there; sets port and base_url.
start_listening() {
    local candidate attempt
    for attempt in 1 2 3 4 5; do
        candidate=$(free_port) || return 1
        sed -i "s|^INSTALLER_PORT=.*|INSTALLER_PORT=$candidate|" "$root$conf"
        start_units
        for _ in $(seq 100); do
            holds_port "$candidate" && break
            kill -0 "$daemon_pid" 2>/dev/null || break
            sleep 0.1
        done
        if holds_port "$candidate"; then
            port=$candidate
            base_url=http://127.0.0.1:$port
            wait_answer "$base_url/web/" && return 0
            break
        fi
        stop_daemon
        grep -qi "address already in use" "$work/daemon.log" || break
        echo "port $candidate was taken before the daemon bound it (attempt $attempt); another"
    done
    cat "$work/daemon.log" "$work/runner.log"
    return 1
}

port=$(free_port)
base_url=http://127.0.0.1:$port
sed -i "s|^INSTALLER_PORT=.*|INSTALLER_PORT=$port|" "$root$conf"
configure

# No product folder yet: the runner, which runs the scripts there, says so in one line, with the
# status its unit does not restart on.
start_as_unit "$runner_file" "$work/runner.log"
status=0
for _ in $(seq 100); do kill -0 "$started_pid" 2>/dev/null || break; sleep 0.1; done
wait "$started_pid" || status=$?
check test "$status" = 78
check test "$(cat "$work/runner.log")" = "cannot start: product folder /srv/product: no such file or directory; set INSTALLER_PRODUCT_DIR in /etc/default/installer-server"

mkdir -p "$root/srv/product"
cp "$root$examples/service.sh" "$root/srv/product/service.sh"
start_listening || fail "the daemon does not listen on 127.0.0.1"
check test "$(curl -s -o /dev/null -w '%{http_code}' "$base_url/web/")" = 200
check grep -q '"code":100000' <(curl -s "$base_url/firstinstaller" -d action=status)
check grep -q '"code":100000' <(curl -s "$base_url/firstinstaller" -d action=install -d addr=product.example.org)
token=$(cat "$root$state/installer.token")
check test "${#token}" = 64
check test "$(mode_of $state/installer.token)" = 600
check test "$(cat "$root$state/installer.stage")" = StageInstall
check grep -q "kept in the file $state/installer.token" "$work/daemon.log"
check grep -q '"code":100000' <(curl -s "$base_url/installer" --data-urlencode "token=$token" -d action=status)
check test ! -e "$root$home/installer.token"
check test ! -e "$root$home/installer.stage"
# The demo script kept its state in the product's folder: the working directory.
check test -d "$root/srv/product/demo-state"
# It ran as root, started by the runner; the daemon holds no privilege.
check test "$(stat -c %u "$root/srv/product/demo-state")" = 0
check test "$(awk '/^Uid:/ { print $2 }' "/proc/$daemon_pid/status")" = "$(in_root id -u $user)"
check test "$(awk '/^CapEff:/ { print $2 }' "/proc/$daemon_pid/status")" = 0000000000000000
check test -z "$(find "$root$state" ! -user "$(in_root id -u $user)")"
# Bound to the address configured, not to every interface.
if grep -qs '^0\{31\}1 ' /proc/net/if_inet6; then
    check test "$(curl -s -o /dev/null -w '%{http_code}' -g "http://[::1]:$port/web/" || true)" = 000
fi
stop_daemon

# ---- upgrade to the rebuilt package
cp "$root$state/installer.token" "$work/token.before"
dpkg_in_root -i /tmp/v2.deb || true
check test "$(in_root dpkg-query -W -f='${Version}' installer-server)" = "$version2"
check cmp "$root$state/installer.token" "$work/token.before"
check test "$(cat "$root$state/installer.stage")" = StageInstall
check grep -qx "INSTALLER_PORT=$port" "$root$conf"
check test -z "$(find "$root/etc" -name '*.dpkg-*')"
start_listening || fail "the upgraded daemon does not answer"
check grep -q '"code":100000' <(curl -s "$base_url/installer" --data-urlencode "token=$token" -d action=status)
stop_daemon

# ---- remove keeps configuration and state; purge leaves nothing
dpkg_in_root -r installer-server || true
check test "$(in_root dpkg-query -W -f='${db:Status-Abbrev}' installer-server)" = "rc "
check test -f "$root$conf"
check test -f "$root$state/installer.token"
check test ! -e "$root$home/installer-server"
check test ! -e "$root/lib/systemd/system/$unit"
dpkg_in_root -P installer-server || true
rm -rf "$root/srv/product"
check_nothing_left purge

# ---- an older version's state beside the executable moves into the state folder
mkdir -p "$root/opt/installer-server"
printf 'old-token\n' >"$root/opt/installer-server/installer.token"
chmod 600 "$root/opt/installer-server/installer.token"
printf 'StageStart' >"$root/opt/installer-server/installer.stage"
dpkg_in_root -i /tmp/v1.deb || true
check test "$(cat "$root$state/installer.token")" = old-token
check test "$(mode_of $state/installer.token)" = 600
check test "$(cat "$root$state/installer.stage")" = StageStart
check test ! -e "$root/opt/installer-server"
dpkg_in_root -P installer-server || true
check_nothing_left "purge after moving older state"

# ---- an upgrade from the packages of 0.1.0, which installed the program's folder in /opt and
# ran the daemon as root, running the scripts itself: made here from this package with that
# folder moved back, its units following, the daemon's unit as root's, and their version
v0=$work/v0
dpkg-deb -R "$deb1" "$v0"
mkdir -p "$v0/opt"
mv "$v0$home" "$v0/opt/installer-server"
sed -i "s|$home/|/opt/installer-server/|" "$v0/lib/systemd/system/$unit" "$v0/lib/systemd/system/$runner_unit"
sed -i -e '/^User=/d' -e '/^Group=/d' -e 's| -runner .*$| -product-dir ${INSTALLER_PRODUCT_DIR}|' \
    "$v0/lib/systemd/system/$unit"
version0=${version1%-*}
sed -i "s/^Version: .*/Version: $version0/" "$v0/DEBIAN/control"
(cd "$v0" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$v0" "$root/tmp/v0.deb" >/dev/null
dpkg --compare-versions "$version1" gt "$version0" || fail "no upgrade: $version0 -> $version1"
dpkg_in_root -i /tmp/v0.deb || true
check test -x "$root/opt/installer-server/installer-server"
configure
mkdir -p "$root/srv/product"
cp "$root$examples/service.sh" "$root/srv/product/service.sh"
run_ids() {
    curl -s -H "Authorization: Bearer $1" "$base_url/runs" | grep -o '"id":"[0-9a-f]*"' | sort
}
if start_listening; then
    check grep -q '"code":100000' <(curl -s "$base_url/firstinstaller" -d action=install -d addr=product.example.org)
    token=$(cat "$root$state/installer.token")
    check grep -q '"code":100000' <(curl -s "$base_url/installer" --data-urlencode "token=$token" -d action=status)
    check test "$(stat -c %u "$root$state/installer.token")" = 0
    run_ids "$token" >"$work/runs.before"
    check test "$(wc -l <"$work/runs.before")" -ge 2
else
    fail "the daemon of the /opt layout does not answer"
fi
stop_daemon
cp -a "$root$state" "$work/state.before"
dpkg_in_root -i /tmp/v1.deb || true
check test "$(in_root dpkg-query -W -f='${Version}' installer-server)" = "$version1"
check test ! -e "$root/opt/installer-server"
check diff -r "$work/state.before" "$root$state"
# Root's state is the daemon's user's now, every file of it.
check test -z "$(find "$root$state" ! -user "$(in_root id -u $user)")"
if start_listening; then
    check grep -q '"code":100000' <(curl -s "$base_url/installer" --data-urlencode "token=$token" -d action=status)
    run_ids "$token" >"$work/runs.after"
    check test -z "$(comm -23 "$work/runs.before" "$work/runs.after")"
    check test "$(cat "$root$state/installer.stage")" = StageInstall
else
    fail "the daemon upgraded from the /opt layout does not answer"
fi
stop_daemon
dpkg_in_root -P installer-server || true
rm -rf "$root/srv/product"
check_nothing_left "purge after the upgrade from /opt"

# ---- where systemd runs: the scripts' calls, through a systemctl that records them. What
# changes the running system is recorded only (nothing runs a service here); the rest, such as
# is-enabled and preset, is the root's own systemctl on the unit files, offline.
mkdir -p "$root/run/systemd/system"
cat >"$root/usr/local/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
for word in "$@"; do
    case "$word" in
    daemon-reload | start | stop | restart | try-restart) exit 0 ;;
    is-active) exit 3 ;;
    esac
done
exec /bin/systemctl --root=/ "$@"
EOF
chmod 755 "$root/usr/local/sbin/systemctl"
calls() {
    grep -Ew -- 'daemon-reload|start|stop|restart|try-restart' "$root/tmp/systemctl.log" 2>/dev/null |
        paste -sd '|'
}
: >"$root/tmp/systemctl.log"
dpkg_in_root -i /tmp/v1.deb || true
check test "$(calls)" = "--system daemon-reload|--quiet --system start $socket_unit|--quiet --system start $runner_unit $unit"
: >"$root/tmp/systemctl.log"
dpkg_in_root -i /tmp/v2.deb || true
# The socket is started, never restarted. This systemctl calls it inactive, as after a version
# without it, whose daemon held the port: that daemon stops first.
check test "$(calls)" = "--system daemon-reload|stop $unit|--quiet --system start $socket_unit|--quiet --system restart $runner_unit $unit"
: >"$root/tmp/systemctl.log"
dpkg_in_root -r installer-server || true
check test "$(calls)" = "stop $socket_unit $unit $runner_unit|--system daemon-reload"
: >"$root/tmp/systemctl.log"
dpkg_in_root -P installer-server || true
# deb-systemd-helper reloads systemd as it forgets the unit; nothing is started or stopped.
check test -z "$(calls | grep -Ew 'start|stop|restart')"
check test ! -e "$root/etc/systemd/system/multi-user.target.wants/$unit"
check test ! -e "$root/etc/systemd/system/multi-user.target.wants/$runner_unit"
check test ! -e "$root/etc/systemd/system/sockets.target.wants/$socket_unit"

if [ "$failed" -ne 0 ]; then
    echo "--- the package:"
    dpkg-deb -c "$deb1"
    exit 1
fi
echo "deb install ok: $(basename "$deb1") -> $(basename "$deb2"); remove, purge, older state, systemd calls"
