#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a temporary root with dpkg -x, and checks
# the installed layout: the executable with dist/ beside it in PREFIX/lib/installer-server, the
# documentation, copyright, changelog and examples in PREFIX/share/doc/installer-server, nothing
# in /opt; the daemon's unit (its own user, sandboxed: exposure 2.0 or less) and the root
# runner's, which start that executable with the settings of /etc/default/installer-server,
# restart it on failure but not on a configuration it cannot run, spare running scripts on a
# restart and keep the state in /var/lib; the daemon's socket unit and the generator that gives it
# the address of the settings file (run here on settings of the test's own); the sysusers.d file of the user; the settings file as a
# conffile and the maintainer scripts. The executable carries Debian's hardening: PIE, full
# RELRO, fortified calls and the stack protector.
# Also that the configure line the docs give for building the package needs no test tool.
# Usage: deb_layout.sh BUILD_DIR PREFIX SOURCE_DIR
set -euo pipefail
build=$1
prefix=$2
source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# As if GoogleTest were not installed, as after `scripts/bootstrap build` (which installs the
# JSON library the run records need).
if ! cmake -S "$source" -B "$work/configure" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "FAIL: the documented configure line needs more than the build tools"
    exit 1
fi

if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one .deb, got: ${debs[*]}"; exit 1; }
deb=${debs[0]}
root=$work/root
dpkg -x "$deb" "$root"

failed=0
check() {
    if ! "$@" >/dev/null 2>&1; then
        echo "FAIL: $*"
        failed=1
    fi
}

home=$root$prefix/lib/installer-server
doc=$root$prefix/share/doc/installer-server
check test -x "$home/installer-server"
check test ! -L "$home/installer-server"
for f in dist/web/index.html dist/web/app.js dist/web/app.css dist/channel; do
    check test -f "$home/$f"
done
# The page loads its modules one by one: each file of web/ must be shipped.
for f in "$source"/web/*; do
    check test -f "$home/dist/web/$(basename "$f")"
done
# Every page the units and the docs point to, and the examples they name.
for f in api.md security.md fleet.md README.md copyright examples/default \
    examples/ansible/run_action.yml examples/ansible/inventory.yml \
    examples/prometheus/prometheus.yml examples/prometheus/alerts.yml; do
    check test -f "$doc/$f"
done
for f in $(grep -ho 'file://[^ ]*' "$root"/lib/systemd/system/installer-server*.service); do
    check test -f "$root${f#file://}"
done
check test -x "$doc/examples/service.sh"
check grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
check grep -q "^installer-server ($(dpkg-deb -f "$deb" Version)) " <(gzip -dc "$doc/changelog.Debian.gz")
# The daemon writes its token and stage files beside itself: the package must not ship them.
check test ! -e "$home/installer.token"
check test ! -e "$home/installer.stage"
check test ! -e "$root/opt"

unit=$root/lib/systemd/system/installer-server.service
runner=$root/lib/systemd/system/installer-server-runner.service
check test -f "$unit"
check test -f "$runner"
exe_path=$prefix/lib/installer-server/installer-server
# The daemon: its own user, no product folder, every run through the runner.
check grep -qx 'ExecStart='"$exe_path"' -port ${INSTALLER_PORT} -listen ${INSTALLER_LISTEN} -tls-cert ${INSTALLER_TLS_CERT} -tls-key ${INSTALLER_TLS_KEY} -runner /run/installer-server-runner/runner.sock -runner-exits /var/lib/installer-server-runner/exits -kill-grace ${INSTALLER_KILL_GRACE} -run-timeout ${INSTALLER_RUN_TIMEOUT} -trusted-proxy ${INSTALLER_TRUSTED_PROXY} -first-install-code /var/lib/installer-server/installer.setup-code' "$unit"
check grep -qx "User=installer-server" "$unit"
check grep -qx "Environment=INSTALLER_PORT=38881 INSTALLER_LISTEN=" "$unit"
check grep -qx "StateDirectory=installer-server" "$unit"
check grep -qx "StateDirectoryMode=0700" "$unit"
check grep -qx "NoNewPrivileges=yes" "$unit"
check grep -qx "CapabilityBoundingSet=" "$unit"
# Served on the socket unit's socket, ready when it says so, watched.
check grep -qx "Type=notify" "$unit"
check grep -qx "NotifyAccess=main" "$unit"
check grep -qx "Requires=installer-server.socket" "$unit"
check grep -Eqx "After=.* installer-server.socket" "$unit"
check grep -qx "WatchdogSec=30s" "$unit"
check grep -qx "ExecReload=/bin/sh -c '\[ -z \"\$INSTALLER_TLS_CERT\" \] || kill -HUP \"\$MAINPID\"'" "$unit"
socket_unit=$root/lib/systemd/system/installer-server.socket
check test -f "$socket_unit"
check grep -qx "ListenStream=38881" "$socket_unit"
check grep -qx "BindIPv6Only=both" "$socket_unit"
check grep -qx "Service=installer-server.service" "$socket_unit"
check grep -qx "WantedBy=sockets.target" "$socket_unit"
# The runner: root, in the product's folder, serving the daemon's user alone.
check grep -qx 'ExecStart='"$exe_path"' -runner-listen /run/installer-server-runner/runner.sock -runner-user installer-server -state-dir /var/lib/installer-server -runner-exits /var/lib/installer-server-runner/exits -product-dir ${INSTALLER_PRODUCT_DIR}' "$runner"
check grep -qx "Environment=INSTALLER_PRODUCT_DIR=/opt/product" "$runner"
check test -z "$(sed -n 's/^User=//p' "$runner")"
check grep -qx "RuntimeDirectory=installer-server-runner" "$runner"
check grep -qx "StateDirectory=installer-server-runner" "$runner"
check grep -qx "Type=notify" "$runner"
check grep -qx "NotifyAccess=main" "$runner"
for u in "$unit" "$runner"; do
    check grep -qx "EnvironmentFile=-/etc/default/installer-server" "$u"
    check grep -qx "Restart=on-failure" "$u"
    check grep -qx "RestartPreventExitStatus=78" "$u"
    check grep -qx "KillMode=process" "$u"
    check grep -qx "WantedBy=multi-user.target" "$u"
done
check grep -qx 'u installer-server - "installer-server daemon" /var/lib/installer-server /usr/sbin/nologin' \
    "$root/usr/lib/sysusers.d/installer-server.conf"

# The generator: the socket's address from the settings, in a drop-in of the output folder. Run
# here on a settings file of the test's own.
generator=$root/lib/systemd/system-generators/installer-server-generator
check test -x "$generator"
check sh -n "$generator"
check grep -qx 'conf=/etc/default/installer-server' "$generator"
sed 's|^conf=/etc/default/installer-server$|conf="$SETTINGS"|' "$generator" >"$work/generator"
# The address the generator gives the socket for the settings in $2...; none without a drop-in.
generated() {
    local out=$work/gen-out
    rm -rf "$out" "$work/settings"
    mkdir -p "$out"
    if [ "$1" = present ]; then printf '%s\n' "${@:2}" >"$work/settings"; fi
    SETTINGS=$work/settings sh "$work/generator" "$out" "$out.early" "$out.late" 2>"$work/gen.err" ||
        echo "status $?"
    local dropin=$out/installer-server.socket.d/listen.conf
    if [ -f "$dropin" ]; then
        # The unit's own address is dropped first.
        grep -qx 'ListenStream=' "$dropin" || echo "no reset"
        sed -n 's/^ListenStream=\(..*\)/\1/p' "$dropin"
    else
        echo none
    fi
}
expect_generated() {
    local want=$1 got
    shift
    got=$(generated "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: generator on [${*:2}]: $got, expected $want"
        failed=1
    fi
}
expect_generated 38881 present 'INSTALLER_PORT=38881' 'INSTALLER_LISTEN='
expect_generated 38881 present '# nothing set'
expect_generated 40000 present 'INSTALLER_PORT=40000' 'INSTALLER_LISTEN=0.0.0.0'
expect_generated 127.0.0.1:40000 present 'INSTALLER_PORT=40000' 'INSTALLER_LISTEN=127.0.0.1'
expect_generated '[::1]:38881' present 'INSTALLER_LISTEN=::1'
expect_generated '[fe80::1%lo]:38881' present 'INSTALLER_LISTEN=fe80::1%lo'
expect_generated '[::1]:38881' present 'INSTALLER_LISTEN=[::1]'
expect_generated 192.0.2.7:38882 present 'INSTALLER_LISTEN="192.0.2.7"' "INSTALLER_PORT='38882'"
# The last assignment wins, as in an environment file; a line commented out counts for nothing.
expect_generated 127.0.0.1:38883 present 'INSTALLER_LISTEN=10.0.0.1' 'INSTALLER_LISTEN=127.0.0.1' \
    'INSTALLER_PORT=38883' '#INSTALLER_PORT=1'
# What is no port number gives the default port, and says so.
expect_generated 38881 present 'INSTALLER_PORT=http'
check grep -q 'INSTALLER_PORT=http is no port number' "$work/gen.err"
# A host name, resolved from this host's own files: localhost is loopback.
case "$(generated present 'INSTALLER_LISTEN=localhost')" in
127.0.0.1:38881 | '[::1]:38881') ;;
*) echo "FAIL: generator on localhost: $(generated present 'INSTALLER_LISTEN=localhost')"; failed=1 ;;
esac
# Without a settings file the unit keeps its own address.
expect_generated none absent
# HTTPS: both files handed over as credentials, and no reload; nothing for plain HTTP or a path a
# unit line cannot hold.
tls_dropin() {
    generated present "$@" >/dev/null
    cat "$work/gen-out/installer-server.service.d/tls.conf" 2>/dev/null || echo none
}
check test "$(tls_dropin 'INSTALLER_TLS_CERT=/etc/c.pem' "INSTALLER_TLS_KEY='/etc/k.key'" | grep -v '^#')" = \
    "$(printf '[Service]\nLoadCredential=tls-cert:/etc/c.pem\nLoadCredential=tls-key:/etc/k.key\nExecReload=')"
check test "$(tls_dropin 'INSTALLER_TLS_CERT=' 'INSTALLER_TLS_KEY=')" = none
check test "$(tls_dropin 'INSTALLER_TLS_CERT=c.pem' 'INSTALLER_TLS_KEY=/etc/k.key')" = none
check grep -q 'must be absolute paths' "$work/gen.err"

# The daemon's sandbox, as systemd rates it: 2.0 or less (0 is best, 10 is root unconfined).
if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
    exposure=$(systemd-analyze security --offline=true --root="$root" installer-server.service 2>&1 |
        sed -n 's/^→ Overall exposure level for installer-server.service: \([0-9.]*\).*/\1/p')
    if [ -z "$exposure" ]; then
        systemd-analyze security --offline=true --root="$root" installer-server.service || true
        check false "no exposure level"
    else
        echo "exposure of installer-server.service: $exposure"
        check awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'
    fi
else
    echo "SKIP: this systemd-analyze cannot rate a unit offline"
fi

defaults=$root/etc/default/installer-server
check grep -qx "INSTALLER_PORT=38881" "$defaults"
check grep -qx "INSTALLER_PRODUCT_DIR=/opt/product" "$defaults"
# Every setting the units take has its line in the settings file.
for v in $(grep -ho '\${INSTALLER_[A-Z_]*}' "$root"/lib/systemd/system/installer-server*.service | sort -u); do
    v=${v#\$\{}
    check grep -q "^${v%\}}=" "$defaults"
done

# The settings file is a conffile; the maintainer scripts are there and executable.
control=$work/control
dpkg-deb -e "$deb" "$control"
check grep -qx "/etc/default/installer-server" "$control/conffiles"
for script in postinst prerm postrm; do
    check test -x "$control/$script"
    check sh -n "$control/$script"
done

# Nothing lands outside the program's folder, its documentation, its lintian overrides, the
# unit folder, the generator and the settings file.
stray=$(cd "$root" && find . -type f ! -path "./${prefix#/}/lib/installer-server/*" \
    ! -path "./${prefix#/}/share/doc/installer-server/*" \
    ! -path "./${prefix#/}/share/lintian/overrides/installer-server" ! -path "./lib/systemd/system/*" \
    ! -path ./lib/systemd/system-generators/installer-server-generator \
    ! -path ./usr/lib/sysusers.d/installer-server.conf ! -path ./etc/default/installer-server)
check test -z "$stray"
[ -z "$stray" ] || echo "stray files: $stray"

# bash, which runs the control script, is essential: the package need not depend on it.
check test -z "$(dpkg-deb -f "$deb" Depends | grep -ow bash)"
check test "$(dpkg-deb -f "$deb" Package)" = installer-server

# Hardened as Debian builds its packages: position independent, relocations read-only before
# main (GNU_RELRO with BIND_NOW), glibc's checked calls and the stack protector in use.
exe=$home/installer-server
check grep -q 'Type: *DYN' <(readelf -h "$exe")
check grep -q 'GNU_RELRO' <(readelf -lW "$exe")
check grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' <(readelf -dW "$exe")
check grep -q 'PIE' <(readelf -dW "$exe")
check grep -Eq ' __[a-z_]+_chk(@|$)' <(readelf --dyn-syms -W "$exe")
check grep -Eq ' __stack_chk_fail(@|$)' <(readelf --dyn-syms -W "$exe")

# The unpacked executable starts: its libraries are all there. Its version is the package's,
# without the Debian revision.
version=$(dpkg-deb -f "$deb" Version)
check "$home/installer-server" -h
check test "$("$home/installer-server" -version)" = "installer-server ${version%-*}"

if [ "$failed" -ne 0 ]; then
    dpkg-deb -c "$deb"
    exit 1
fi
echo "deb layout ok: $(basename "$deb")"
