#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a temporary root with dpkg -x, and checks
# the installed layout: the executable with dist/ beside it under the prefix, and a systemd unit
# that starts that executable, restarts it on failure and spares running scripts on a restart.
# Usage: deb_layout.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1
prefix=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
check test -x "$home/examples/service.sh"
# The daemon writes its token and stage files beside itself: the package must not ship them.
check test ! -e "$home/installer.token"
check test ! -e "$home/installer.stage"

unit=$root/lib/systemd/system/installer-server.service
check test -f "$unit"
check grep -qx "ExecStart=$prefix/installer-server -port 38881" "$unit"
check grep -qx "Restart=on-failure" "$unit"
check grep -qx "KillMode=process" "$unit"
check grep -qE "^WorkingDirectory=/" "$unit"
check grep -qx "WantedBy=multi-user.target" "$unit"

# Nothing lands outside the prefix and the unit folder.
stray=$(cd "$root" && find . -type f ! -path "./${prefix#/}/*" ! -path "./lib/systemd/system/*")
check test -z "$stray"
[ -z "$stray" ] || echo "stray files: $stray"

check grep -qw bash <(dpkg-deb -f "$deb" Depends)
check test "$(dpkg-deb -f "$deb" Package)" = installer-server

# The unpacked executable starts: its libraries are all there.
check "$home/installer-server" -h

if [ "$failed" -ne 0 ]; then
    dpkg-deb -c "$deb"
    exit 1
fi
echo "deb layout ok: $(basename "$deb")"
