# The fleet tests' daemons: each in its own folder (below $work) and on a port of its own,
# followed by process ID, never by name. Sourced after work and pids are set.
# shellcheck shell=bash

# The keepers of the daemons' runs (their own executable, each in a session of its own that the
# script runs in), found by the executable's path, unique to this run: never by name.
end_keepers() {
    local round p pid exe left
    for round in $(seq 100); do
        left=0
        for p in /proc/[0-9]*; do
            exe=$(readlink "$p/exe" 2>/dev/null) || continue
            case $exe in
            "$work"/*/installer-server)
                pid=${p#/proc/}
                left=1
                kill -KILL -- "-$pid" 2>/dev/null || true
                kill -KILL "$pid" 2>/dev/null || true
                ;;
            esac
        done
        [ "$left" = 1 ] || return 0
        sleep 0.05
    done
    echo "keepers still running under $work" >&2
}
# Ends the daemons started here, then their runs' keepers.
stop_daemons() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    end_keepers
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether process $1 holds every socket listening on TCP port $2 (and there is one): whatever
# else answers there is another process's.
owns_port() {
    local hex inodes mine i
    hex=$(printf ':%04X' "$2")
    inodes=$(awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
        /proc/net/tcp /proc/net/tcp6)
    [ -n "$inodes" ] || return 1
    mine=$(ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p')
    for i in $inodes; do grep -qx "$i" <<<"$mine" || return 1; done
}

# Starts the daemon of folder $1 (with the options after it) on a port of its own, trying another
# when one was taken between picking and listening; sets port and adds the daemon to pids.
start_daemon() {
    local d=$1 try pid
    shift
    for try in 1 2 3 4 5; do
        port=$(free_port)
        (cd "$d" && exec ./installer-server -port "$port" -listen 127.0.0.1 "$@" >"$d/daemon.log" 2>&1) &
        pid=$!
        pids+=("$pid")
        for _ in $(seq 200); do
            if owns_port "$pid" "$port"; then return 0; fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        grep -q "address already in use" "$d/daemon.log" || { cat "$d/daemon.log"; return 1; }
        echo "port $port was taken by another process, trying another" >&2
    done
    return 1
}
