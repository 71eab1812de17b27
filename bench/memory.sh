#!/usr/bin/env bash
# What big and hostile input costs the daemon in resident memory, measured from outside through
# /proc/PID/status: VmHWM is the peak since the daemon started (each case starts its own), VmRSS
# the memory still held afterwards. Each figure is printed next to its goal.
#
#   bench/memory.sh [BIN] [output|line|background|forms|multipart]...   (all when none is named)
#
#   output      one synchronous action printing 100 MiB: peak at most 2.5x the output, and back
#               under 2x the idle RSS within 10 s of the reply
#   line        the same 100 MiB as one line without a line feed: the same goals, and the log
#               gains no line of that size
#   background  a background run printing 200 MB, polled by POLLERS clients (8) every
#               POLL_INTERVAL seconds (1), against the same run unpolled: at most 1.2x its time
#               (a polled run not over after 10x, and at least 60 s, is reported as such); then
#               all pollers ask at once for the whole run's lines: peak at most 2.5x the output
#   forms       16 concurrent requests with a 10 MiB form of 1.16 million pairs: add < 64 MiB
#   multipart   4 multipart range requests of a 64 MiB file whose replies are never read:
#               add < 64 MiB
set -euo pipefail

bin=${1:-build-bench/installer-server}
shift || true
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(output line background forms multipart)
pollers=${POLLERS:-8}
poll_interval=${POLL_INTERVAL:-1}

mib=$((1 << 20))
work=$(mktemp -d)
pid=
others=()
cleanup() {
    set +e
    for p in "${others[@]}"; do kill "$p" 2>/dev/null; done
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The control script: "status" prints 100 MiB, "downloadImage" 200 MB and records its own start
# and end, both in lines of 100 bytes.
cat > "$work/service.sh" <<'SCRIPT'
#!/usr/bin/env bash
line=$(printf '%099d' 0)
case "$1" in
status) yes "$line" | head -c 104857600 ;;
check) yes "$line" | tr -d '\n' | head -c 104857600 ;;
downloadImage)
    date +%s.%N > run.start
    yes "$line" | head -c 200000000
    date +%s.%N > run.end.tmp && mv run.end.tmp run.end ;;
esac
SCRIPT
chmod +x "$work/service.sh"

# Starts a fresh daemon in its own folder; sets pid, port, dir and url.
start() {
    stop
    dir="$work/run"
    rm -rf "$dir"
    mkdir -p "$dir/dist/web"
    cp "$bin" "$dir/installer-server"
    cp "$work/service.sh" "$dir/service.sh"
    # Below the ports the system hands out to outgoing connections.
    port=$(shuf -i 10000-$(($(cut -f1 /proc/sys/net/ipv4/ip_local_port_range) - 1)) -n 1)
    (cd "$dir" && exec ./installer-server -port "$port" > "$work/daemon.log" 2>&1) &
    pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.05
    done
    url="http://127.0.0.1:$port"
    token=$(tr -d '\n' < "$dir/installer.token")
    sleep 0.5
    idle=$(kib VmRSS)
}

stop() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=
    fi
}

kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
mibs() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# Waits up to 10 s for the resident size to fall under limit KiB; prints what it found.
settle() {
    local limit=$1 t0 t rss
    t0=$(date +%s%N)
    while :; do
        rss=$(kib VmRSS)
        t=$((($(date +%s%N) - t0) / 1000000))
        [ "$rss" -lt "$limit" ] || [ "$t" -ge 10000 ] && break
        sleep 0.2
    done
    awk -v r="$rss" -v l="$limit" -v t="$t" 'BEGIN {
        printf "  settled: %.1f MiB after %.1f s   (goal: under 2x idle = %.1f MiB within 10 s) %s\n",
            r / 1024, t / 1000, l / 1024, r < l ? "ok" : "MISSED" }'
}

# One synchronous action printing 100 MiB, as lines or as one line.
sync_output() {
    local action=$1 what=$2
    start
    local out=$((100 * mib)) code
    code=$(curl -s -o /dev/null -w '%{http_code}' "$url/installer?token=$token&action=$action")
    local peak
    peak=$(kib VmHWM)
    echo "$what (reply $code)"
    echo "  idle: $(mibs "$idle")"
    awk -v p="$peak" -v o="$out" 'BEGIN {
        printf "  peak: %.1f MiB = %.2fx the output   (goal: at most 2.5x) %s\n",
            p / 1024, p * 1024 / o, p * 1024 <= 2.5 * o ? "ok" : "MISSED" }'
    settle $((2 * idle))
    awk '{ if (length($0) > m) m = length($0) } END {
        printf "  longest log line: %d bytes   (goal: no line near the output'"'"'s size) %s\n",
            m, m < 1048576 ? "ok" : "MISSED" }' "$work/daemon.log"
}

case_output() { sync_output status "output: one synchronous action printing 100 MiB"; }
case_line() { sync_output check "line: one synchronous action printing 100 MiB without a line feed"; }

# Starts the 200 MB background run with n pollers and waits at most cap seconds for its end;
# sets secs to the run's time, or empty when it was not over by then.
background_run() {
    local n=$1 cap=$2 i t0
    start
    curl -s -o /dev/null "$url/installer?token=$token&action=downloadImage"
    for ((i = 0; i < n; i++)); do
        (
            for _ in $(seq 3600); do
                [ -f "$dir/run.end" ] || [ -f "$dir/polled" ] && break
                curl -s -o /dev/null "$url/installer?token=$token&action=asyncOutput" || true
                sleep "$poll_interval"
            done
        ) &
        others+=($!)
    done
    t0=$(date +%s)
    while [ ! -f "$dir/run.end" ] && [ $(($(date +%s) - t0)) -lt "$cap" ]; do sleep 0.1; done
    touch "$dir/polled"
    for p in "${others[@]}"; do wait "$p" 2>/dev/null || true; done
    others=()
    secs=
    if [ -f "$dir/run.end" ]; then
        secs=$(awk -v a="$(cat "$dir/run.start")" -v b="$(cat "$dir/run.end")" 'BEGIN { print b - a }')
    fi
    # Unpolled, a run that was not over goes on to its end.
    for _ in $(seq 6000); do
        [ -f "$dir/run.end" ] && break
        sleep 0.1
    done
}

case_background() {
    local out=200000000 alone cap peak i
    echo "background: a run printing 200 MB, $pollers pollers every ${poll_interval}s against none"
    background_run 0 600
    alone=$secs
    [ -n "$alone" ] || { echo "  the run alone did not end within 600 s"; return; }
    cap=$(awk -v a="$alone" 'BEGIN { c = int(10 * a) + 1; print c < 60 ? 60 : c }')
    background_run "$pollers" "$cap"
    # Then every poller asks at once for the whole run's lines.
    for ((i = 0; i < pollers; i++)); do
        curl -s -o /dev/null "$url/installer?token=$token&action=asyncOutput" &
        others+=($!)
    done
    for p in "${others[@]}"; do wait "$p" 2>/dev/null || true; done
    others=()
    peak=$(kib VmHWM)
    echo "  idle: $(mibs "$idle")"
    if [ -n "$secs" ]; then
        awk -v a="$alone" -v p="$secs" -v n="$pollers" 'BEGIN {
            printf "  run: %.1f s alone, %.1f s with %d pollers = %.2fx   (goal: at most 1.2x) %s\n",
                a, p, n, p / a, p <= 1.2 * a ? "ok" : "MISSED" }'
    else
        awk -v a="$alone" -v c="$cap" -v n="$pollers" 'BEGIN {
            printf "  run: %.1f s alone; with %d pollers not over after %d s, stopped = over %.0fx   (goal: at most 1.2x) MISSED\n",
                a, n, c, c / a }'
    fi
    awk -v p="$peak" -v o="$out" -v n="$pollers" 'BEGIN {
        printf "  peak, with the pollers and %d polls at once after: %.1f MiB = %.2fx the output   (goal: at most 2.5x) %s\n",
            n, p / 1024, p * 1024 / o, p * 1024 <= 2.5 * o ? "ok" : "MISSED" }'
    # The run's lines stay as the last list until the next run: this is not expected to fall.
    echo "  held after the run (its lines kept for the output query): $(mibs "$(kib VmRSS)")"
}

# Idle and peak, against the goal of adding under 64 MiB.
report_added() {
    echo "  idle: $(mibs "$idle")"
    awk -v p="$1" -v i="$idle" 'BEGIN {
        printf "  peak: %.1f MiB, %.1f MiB over idle   (goal: under 64 MiB) %s\n",
            p / 1024, (p - i) / 1024, p - i < 65536 ? "ok" : "MISSED" }'
}

case_forms() {
    local form="$work/form" codes peak
    # 1.16 million pairs of 9 bytes, "000000=x&" on, filled up to the body cap of 10 MiB.
    awk -v size=$((10 * mib)) 'BEGIN {
        n = int(size / 9)
        for (i = 0; i < n; i++) printf "%06d=x&", i % 1000000
        printf "%s", substr("00000000", 1, size - 9 * n) }' > "$form"
    start
    # --next keeps each body to itself: curl joins the data of one URL group.
    local args=()
    for i in $(seq 16); do
        [ "$i" -gt 1 ] && args+=(--next)
        args+=(-s -w '%{http_code}\n' -o /dev/null --data-binary "@$form" "$url/installer")
    done
    # Bodies that stall while others wait for room are closed (curl then fails): counted, not fatal.
    codes=$({ curl -s -Z --parallel-max 16 "${args[@]}" 2>/dev/null || true; } | sort | uniq -c |
        awk '{ printf "%s%sx%s", sep, $1, $2; sep = " " }')
    peak=$(kib VmHWM)
    echo "forms: 16 concurrent requests with a 10 MiB form of 1.16 million pairs (replies $codes)"
    report_added "$peak"
    echo "  after: $(mibs "$(kib VmRSS)")"
}

case_multipart() {
    local peak fds=() fd
    head -c $((64 * mib)) /dev/urandom > "$work/big.bin"
    start
    cp "$work/big.bin" "$dir/dist/web/big.bin"
    local half=$((32 * mib))
    for _ in 1 2 3 4; do
        exec {fd}<> "/dev/tcp/127.0.0.1/$port"
        printf 'GET /web/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-%d,%d-\r\n\r\n' \
            $((half - 1)) "$half" >&"$fd"
        fds+=("$fd")
    done
    # Once a reply has begun, whatever the daemon holds for it, it holds; the rest is never read.
    for fd in "${fds[@]}"; do read -r -t 10 _ <&"$fd" || true; done
    peak=$(kib VmHWM)
    echo "multipart: 4 unread two-range replies of a 64 MiB file"
    report_added "$peak"
    for fd in "${fds[@]}"; do exec {fd}>&-; done
}

for c in "${cases[@]}"; do
    case "$c" in
    output | line | background | forms | multipart) "case_$c" ;;
    *) echo "unknown case: $c (output, line, background, forms or multipart)" >&2; exit 2 ;;
    esac
    stop
done
