#!/usr/bin/env bash
# Builds the .deb from a build tree and has lintian judge it: no error and no warning, with the
# overrides the package ships (each with its reason beside it) as the only exceptions.
# Usage: deb_lintian.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v lintian >/dev/null || { echo "FAIL: lintian is missing (scripts/bootstrap package)"; exit 1; }
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    exit 1
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one .deb, got: ${debs[*]}"; exit 1; }

# A tag of either level fails, by the exit status and by its letter.
status=0
lintian --display-level '>=warning' --fail-on error,warning "${debs[0]}" >"$work/lintian.log" 2>&1 ||
    status=$?
if [ "$status" -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.log"; then
    cat "$work/lintian.log"
    echo "FAIL: lintian $(basename "${debs[0]}") (status $status)"
    exit 1
fi
echo "lintian ok: $(basename "${debs[0]}")"
