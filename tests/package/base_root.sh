#!/usr/bin/env bash
# Prints the path of a bare Debian 12 root (debootstrap's minbase, plus systemd so that the
# units can be verified and enabled in a chroot and started where the root is booted in a
# container, dbus for that booted systemd, and curl to ask the daemon from inside it), made once
# and kept in a cache folder so that later runs only copy it. The folder's name lists what it
# includes, so a root made with another list is never taken for this one. Writers take a lock;
# the root appears whole or not at all.
# Usage: base_root.sh [CACHE_DIR]
set -euo pipefail
cache=${1:-${INSTALLER_TEST_CACHE:-/var/cache/installer-server-test}}
suite=bookworm
include=systemd,dbus,curl
name=$suite-minbase-${include//,/-}
root=$cache/$name

[ -f "$root/.complete" ] && { echo "$root"; exit 0; }

command -v debootstrap >/dev/null || { echo "base_root: debootstrap is missing" >&2; exit 1; }
mkdir -p "$cache"
exec 9>"$cache/.lock"
# Another run may be making it: wait for that one, bounded.
flock -w 900 9 || { echo "base_root: timed out waiting for $cache/.lock" >&2; exit 1; }
[ -f "$root/.complete" ] && { echo "$root"; exit 0; }

# The mirror the host's own apt uses for the suite, so that the root comes from where packages
# already come: a deb822 source whose Suites name it, or a one-line "deb" source of it. No other.
mirror=$(awk -v suite="$suite" '
    function take() { if (deb && has && uri != "") { print uri; found = 1; exit } deb = has = 0; uri = "" }
    FNR == 1 || /^[ \t]*$/ { take() }
    /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) has = 1 }
    END { if (!found) take() }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed 's/\[[^]]*\]//' | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' || true)
if [ -z "$mirror" ]; then
    echo "base_root: the host's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/)" \
        "name no mirror of Debian $suite; add one to make the test root" >&2
    exit 1
fi

rm -rf "$root" "$root.tmp"
echo "base_root: debootstrap $suite ($name) from $mirror into $cache, once" >&2
if ! timeout 1200 debootstrap --variant=minbase --include="$include" "$suite" "$root.tmp" \
    "$mirror" >"$cache/$name.log" 2>&1; then
    tail -n 30 "$cache/$name.log" >&2
    rm -rf "$root.tmp"
    exit 1
fi
# Downloaded packages are not needed to install ours.
rm -rf "$root.tmp"/var/cache/apt/archives/*.deb
touch "$root.tmp/.complete"
mv "$root.tmp" "$root"
echo "$root"
