#!/usr/bin/env bash
# A demo control script: it honours the daemon's script contract (exit 0 for success, output
# as lines) without touching the host. Its state lives in ./demo-state beside it.
set -u
state=./demo-state
mkdir -p "$state"
services=(web api db)

version_of() { cat "$state/$1.version" 2>/dev/null || echo "1.0.0"; }

case "${1:-}" in
install)
    [ -n "${2:-}" ] || { echo "install needs an address"; exit 1; }
    echo "$2" > "$state/address"
    echo "Installing for address $2"
    # An installation brings the images of its release, so the first start finds them.
    for s in "${services[@]}"; do
        touch "$state/$s.image"
        echo "loaded image $s $(version_of "$s")"
    done
    ;;
check)
    echo "bash: $(bash --version | head -n 1)"
    echo "disk: $(df -h . | awk 'NR==2 {print $4}') free"
    ;;
checkStartImage)
    missing=0
    for s in "${services[@]}"; do [ -f "$state/$s.image" ] || missing=$((missing + 1)); done
    exit "$missing"
    ;;
checkHealth | status)
    for s in "${services[@]}"; do
        if [ -f "$state/running" ]; then echo "$s $(version_of "$s") running"; else echo "$s stopped"; fi
    done
    [ "$1" = status ] || [ -f "$state/running" ]
    ;;
startall)
    for s in "${services[@]}"; do
        echo "starting $s $(version_of "$s")"
        sleep 1
    done
    # To see how a failed start looks: touch demo-state/start-fails
    if [ -f "$state/start-fails" ]; then
        echo "db did not come up"
        exit 3
    fi
    touch "$state/running"
    echo "all services started"
    ;;
startServerIdExec) : ;;
stopall)
    rm -f "$state/running"
    echo "all services stopped"
    ;;
serverInfo)
    echo "host: $(uname -n)"
    echo "address: $(cat "$state/address" 2>/dev/null || echo none)"
    ;;
update)
    [ -n "${2:-}" ] && [ -n "${3:-}" ] || exit 1
    [ -f "$state/$2.image" ] || exit 1
    echo "$3" > "$state/$2.version"
    ;;
listImage)
    for s in "${services[@]}"; do
        [ -z "${2:-}" ] || [ "$2" = "$s" ] || continue
        [ -f "$state/$s.image" ] && echo "$s $(version_of "$s")"
    done
    ;;
checkServerLatest) echo "${2:-all} latest 1.0.0" ;;
checkImage) [ -f "$state/${2:-none}.image" ] ;;
log)
    for i in $(seq 1 "${3:-10}"); do echo "${2:-all} log line $i"; done
    ;;
consoleLog) echo "console log of $(date '+%F %T')" ;;
downloadImage | downloadLatestImage)
    for s in "${services[@]}"; do
        [ -z "${2:-}" ] || [ "$2" = "$s" ] || continue
        echo "pulling $s ${3:-latest}"
        sleep 1
        touch "$state/$s.image"
        echo "pulled $s"
    done
    ;;
*)
    echo "unknown command: ${1:-}"
    exit 2
    ;;
esac
