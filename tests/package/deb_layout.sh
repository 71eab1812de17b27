#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a temporary root with dpkg -x, and checks
# the installed layout: the executable with dist/ beside it under the prefix, a systemd unit
# that starts that executable with the settings of /etc/default/installer-server, restarts it on
# failure but not on a configuration it cannot run, spares running scripts on a restart and keeps
# the state in /var/lib; the settings file as a conffile and the maintainer scripts. The
# executable carries Debian's hardening: PIE, full RELRO, fortified calls and the stack protector.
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

home=$root$prefix
check test -x "$home/installer-server"
for f in dist/web/index.html dist/web/app.js dist/web/app.css dist/channel docs/api.md; do
    check test -f "$home/$f"
done
# The page loads its modules one by one: each file of web/ must be shipped.
for f in "$source"/web/*; do
    check test -f "$home/dist/web/$(basename "$f")"
done
check test -x "$home/examples/service.sh"
# The daemon writes its token and stage files beside itself: the package must not ship them.
check test ! -e "$home/installer.token"
check test ! -e "$home/installer.stage"

unit=$root/lib/systemd/system/installer-server.service
check test -f "$unit"
check grep -qx 'ExecStart='"$prefix"'/installer-server -port ${INSTALLER_PORT} -listen ${INSTALLER_LISTEN} -product-dir ${INSTALLER_PRODUCT_DIR} -tls-cert ${INSTALLER_TLS_CERT} -tls-key ${INSTALLER_TLS_KEY}' "$unit"
check grep -qx "EnvironmentFile=-/etc/default/installer-server" "$unit"
check grep -qx "Environment=INSTALLER_PORT=38881 INSTALLER_LISTEN= INSTALLER_PRODUCT_DIR=/opt/product" "$unit"
check grep -qx "Restart=on-failure" "$unit"
check grep -qx "RestartPreventExitStatus=78" "$unit"
check grep -qx "KillMode=process" "$unit"
check grep -qx "StateDirectory=installer-server" "$unit"
check grep -qx "StateDirectoryMode=0700" "$unit"
check grep -qx "WantedBy=multi-user.target" "$unit"

defaults=$root/etc/default/installer-server
check grep -qx "INSTALLER_PORT=38881" "$defaults"
check grep -qx "INSTALLER_PRODUCT_DIR=/opt/product" "$defaults"

# The settings file is a conffile; the maintainer scripts are there and executable.
control=$work/control
dpkg-deb -e "$deb" "$control"
check grep -qx "/etc/default/installer-server" "$control/conffiles"
for script in postinst prerm postrm; do
    check test -x "$control/$script"
    check sh -n "$control/$script"
done

# Nothing lands outside the prefix, the unit folder and the settings file.
stray=$(cd "$root" && find . -type f ! -path "./${prefix#/}/*" ! -path "./lib/systemd/system/*" \
    ! -path ./etc/default/installer-server)
check test -z "$stray"
[ -z "$stray" ] || echo "stray files: $stray"

check grep -qw bash <(dpkg-deb -f "$deb" Depends)
check test "$(dpkg-deb -f "$deb" Package)" = installer-server

# Hardened as Debian builds its packages: position independent, relocations read-only before
# main (GNU_RELRO with BIND_NOW), glibc's checked calls and the stack protector in use.
exe=$home/installer-server
check grep -q 'Type: *DYN' <(readelf -h "$exe")
check grep -q 'GNU_RELRO' <(readelf -lW "$exe")
check grep -Eq '\((FLAGS|FLAGS_1)\).*\bNOW\b' <(readelf -dW "$exe")
check grep -q 'PIE' <(readelf -dW "$exe")
check grep -Eq ' __[a-z_]+_chk(@|$)' <(readelf --dyn-syms -W "$exe")
check grep -Eq ' __stack_chk_fail(@|$)' <(readelf --dyn-syms -W "$exe")

# The unpacked executable starts: its libraries are all there. Its version is the package's.
check "$home/installer-server" -h
check test "$("$home/installer-server" -version)" = "installer-server $(dpkg-deb -f "$deb" Version)"

if [ "$failed" -ne 0 ]; then
    dpkg-deb -c "$deb"
    exit 1
fi
echo "deb layout ok: $(basename "$deb")"
