#!/usr/bin/env bash
# Checks of the installer.server collection with Debian's ansible-core alone, offline:
#   unit    the module's decisions and its HTTP client (stdlib unittest)
#   sanity  the ansible-test sanity tests that need nothing but ansible-core (the others install
#           their linters with pip into a virtual environment, which is not to be had here),
#           then validate-modules and pep8 as ansible-test runs them, on Debian's packages
#   doc     ansible-doc renders both modules, with their options and return values
#   build   ansible-galaxy builds the collection, holding what it should and no more
#   tests/ansible/collection_check.sh MODE SOURCE_DIR
set -euo pipefail
mode=$1
src=$(cd "$2" && pwd)
collection=$src/collections/ansible_collections/installer/server
command -v ansible-doc >/dev/null || { echo "ansible-core missing (scripts/bootstrap test)"; exit 77; }
# The interpreter ansible-core is installed for (another python3 may come first on PATH).
python=$(sed -n '1s/^#! *\([^ ]*\).*/\1/p' "$(command -v ansible-doc)")
[ -x "$python" ] || python=/usr/bin/python3

work=$(mktemp -d /tmp/installer-collection.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_NOCOLOR=1
# Imports must leave no __pycache__ in the source tree.
export PYTHONDONTWRITEBYTECODE=1

case "$mode" in
unit)
    exec "$python" -m unittest discover -v -s "$src/tests/ansible" -t "$src/tests/ansible"
    ;;
sanity)
    # ansible-test wants the collection at .../ansible_collections/NAMESPACE/NAME, outside any
    # other git repository's view.
    copy=$work/ansible_collections/installer/server
    mkdir -p "$(dirname "$copy")"
    cp -r "$collection" "$copy"
    rm -rf "$copy/tests/output"
    tests=(action-plugin-docs changelog compile empty-init future-import-boilerplate ignores
        line-endings metaclass-boilerplate no-assert no-basestring no-dict-iteritems
        no-dict-iterkeys no-dict-itervalues no-get-exception no-illegal-filenames no-main-display
        no-smart-quotes no-unicode-literals replace-urlopen shebang symlinks
        use-argspec-type-path use-compat-six)
    args=()
    for t in "${tests[@]}"; do args+=(--test "$t"); done
    cd "$copy"
    ansible-test sanity --python "$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
        --color no "${args[@]}"
    # validate-modules and pep8 as ansible-test runs them, with Debian's voluptuous and
    # pycodestyle in place of the ones it would install with pip.
    "$python" -c 'import voluptuous, pycodestyle' ||
        { echo "FAIL: python3-voluptuous or pycodestyle missing (scripts/bootstrap test)"; exit 1; }
    sanity=$("$python" -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')/_util/controller/sanity
    echo 'Running validate-modules'
    ANSIBLE_COLLECTIONS_PATH=$work PYTHONPATH=$sanity/validate-modules \
        "$python" "$sanity/validate-modules/validate.py" --format plain --arg-spec \
        --collection ansible_collections/installer/server --collection-version 0.1.0 \
        plugins/modules/*.py >"$work/validate.txt" 2>&1 || true
    # The modules are MIT-licensed, as the daemon is: the ignore file says so for this check.
    while read -r path code; do
        grep -v "^$path:0:0: E${code#validate-modules:} " "$work/validate.txt" >"$work/left.txt" || true
        mv "$work/left.txt" "$work/validate.txt"
    done <tests/sanity/ignore-2.14.txt
    [ ! -s "$work/validate.txt" ] || { cat "$work/validate.txt"; echo "FAIL: validate-modules"; exit 1; }
    echo 'Running pep8'
    "$python" -m pycodestyle --max-line-length 160 \
        --ignore "$(paste -sd, "$sanity/pep8/current-ignore.txt")" . "$src/tests/ansible"
    ;;
doc)
    export ANSIBLE_COLLECTIONS_PATH=$src/collections
    listed=$(ansible-doc -l installer.server 2>&1)
    echo "$listed"
    for module in run runs_info; do
        grep -q "^installer.server.$module " <<<"$listed" || { echo "FAIL: $module not listed"; exit 1; }
    done
    ansible-doc installer.server.run >"$work/run.txt" 2>"$work/err.txt"
    ansible-doc installer.server.runs_info >"$work/runs_info.txt" 2>>"$work/err.txt"
    cat "$work/run.txt" "$work/runs_info.txt"
    [ ! -s "$work/err.txt" ] || { cat "$work/err.txt"; echo "FAIL: ansible-doc complained"; exit 1; }
    # Options of the module, of the shared fragment, and the return values.
    for word in '= action' 'cancel_on_timeout' 'token_file' 'ca_path' 'EXAMPLES' 'RETURN VALUES' \
        'output_tail' 'exit_code'; do
        grep -q -- "$word" "$work/run.txt" || { echo "FAIL: ansible-doc of run lacks $word"; exit 1; }
    done
    for word in 'before' 'limit' 'token_file' 'RETURN VALUES' 'runs'; do
        grep -q -- "$word" "$work/runs_info.txt" || { echo "FAIL: ansible-doc of runs_info lacks $word"; exit 1; }
    done
    ;;
build)
    ansible-galaxy collection build "$collection" --output-path "$work"
    tarball=$work/installer-server-0.1.0.tar.gz
    tar -tzf "$tarball" | sort >"$work/files.txt"
    cat "$work/files.txt"
    for f in MANIFEST.json FILES.json LICENSE README.md meta/runtime.yml plugins/modules/run.py \
        plugins/modules/runs_info.py plugins/action/run.py plugins/module_utils/installer_api.py \
        plugins/doc_fragments/daemon.py; do
        grep -qx "$f" "$work/files.txt" || { echo "FAIL: the collection lacks $f"; exit 1; }
    done
    ! grep -E '(__pycache__|\.pyc$|tests/output)' "$work/files.txt" || { echo "FAIL: build output in the collection"; exit 1; }
    tar -xzOf "$tarball" MANIFEST.json | "$python" -c '
import json, sys
info = json.load(sys.stdin)["collection_info"]
assert info["license"] == ["MIT"], info["license"]
assert info["version"] == "0.1.0", info["version"]'
    ;;
*)
    echo "usage: $0 unit|sanity|doc|build SOURCE_DIR" >&2
    exit 2
    ;;
esac
