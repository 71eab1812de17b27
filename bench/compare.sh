#!/usr/bin/env bash
# The daemon side by side, in one run on loopback, with nginx (a generated config under a
# temporary folder, not the system service), a Go net/http peer (bench/peer) serving the same
# files and running the same script, and a bare posix_spawn of that script (bench/bare_spawn.c).
# Prints one markdown table, a row a measure: every server's figure side by side, the daemon's ratio
# to each, and the goal.
#   bench/compare.sh [BUILD_DIR]     (default build-bench, as `make bench` builds it)
# Timed runs take turns, ROUNDS times SECS seconds each, and are averaged, so that a burst of
# other work on a shared machine falls on all of them alike.
# BENCH_QUICK=1 shortens every phase to check the harness; its figures mean little. SECS, ROUNDS,
# CONNS, IDLE_SECS, ACTIONS, IDLE_CONNS and MANY_CONNS override single settings. BENCH_PERF=FOLDER records
# the daemon with perf (PERF_FLAGS, default -g) through each loaded phase of the first round,
# which slows it: figures from such a run are not the ones to publish.
# A server's PIDs (fam) and PERF_FLAGS are lists, split on purpose.
# shellcheck disable=SC2086
set -euo pipefail

build=${1:-build-bench}
if [ "${BENCH_QUICK:-0}" = 1 ]; then
    mode=quick secs=2 rounds=1 idle_secs=3 actions=50 idle_conns=500 many_conns=2000
else
    mode=full secs=5 rounds=3 idle_secs=10 actions=200 idle_conns=2000 many_conns=10000
fi
secs=${SECS:-$secs}
rounds=${ROUNDS:-$rounds}
idle_secs=${IDLE_SECS:-$idle_secs}
actions=${ACTIONS:-$actions}
idle_conns=${IDLE_CONNS:-$idle_conns}
many_conns=${MANY_CONNS:-$many_conns}
conns=${CONNS:-64}
crowd=${CROWD:-400}
perf_dir=${BENCH_PERF:-}
perf_flags=${PERF_FLAGS:--g}
if [ -n "$perf_dir" ]; then
    if ! command -v perf > /dev/null; then
        echo "compare: BENCH_PERF needs perf (Debian's linux-perf)" >&2
        exit 1
    fi
    mkdir -p "$perf_dir"
    perf_dir=$(cd "$perf_dir" && pwd)
fi

for tool in installer-server bench-peer bare_spawn hold_conns; do
    if [ ! -x "$build/$tool" ]; then
        echo "compare: $build/$tool is missing: run make bench" >&2
        exit 1
    fi
done
build=$(cd "$build" && pwd)

dir=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
# Waits for a helper that ended or was ended, and drops it from the list, so that cleanup never
# signals a process ID that the system may have handed to someone else since.
reap() {
    wait "$1" 2>/dev/null || true
    local keep=() p
    for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
    pids=("${keep[@]}")
}
notes=()

# One folder serves all three: the daemon's executable with dist/ beside it and the script in
# its working directory; the Go peer runs there too, nginx serves its dist/web.
srv=$dir/srv
mkdir -p "$srv/dist/web" "$dir/nginx"
chmod 755 "$dir" # nginx workers run as an unprivileged user
cp "$build/installer-server" "$srv/installer-server"
head -c 1024 /dev/zero | tr '\0' 'a' > "$srv/dist/web/small.html"
head -c 1048576 /dev/zero | tr '\0' 'b' > "$srv/dist/web/big.bin"
cat > "$srv/service.sh" <<'SCRIPT'
#!/usr/bin/env bash
case "$1" in
check) sleep 1; echo checked ;;
*) echo "$1: running" ;;
esac
SCRIPT
chmod +x "$srv/service.sh"

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Below the range the system hands out to outgoing connections, where the load generators' own
# thousands of connections could take a port between its check and the server's bind.
ephemeral_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
pick_port() {
    local p
    for _ in $(seq 50); do
        p=$(shuf -i 10000-$((ephemeral_low - 1)) -n 1)
        port_free "$p" && { echo "$p"; return 0; }
    done
    echo "compare: no free port found" >&2
    return 1
}
# Waits for SERVER to answer on its port; shows its log if it never does.
wait_port() {
    for _ in $(seq 300); do
        curl -s -o /dev/null --max-time 2 "http://127.0.0.1:${port[$1]}/" && return 0
        kill -0 "${pid[$1]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "compare: $1 does not answer on port ${port[$1]}:" >&2
    tail -5 "$2" >&2
    return 1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A pid port
port[daemon]=$(pick_port)
# Each server in a session of its own, as a service manager starts it: with the kernel's
# autogroup scheduling its threads then share the cores with the load generator's as a group.
(cd "$srv" && exec setsid ./installer-server -port "${port[daemon]}" > "$dir/daemon.log" 2>&1) &
pid[daemon]=$!
pids+=("${pid[daemon]}")
wait_port daemon "$dir/daemon.log"
token=$(tr -d '\n' < "$srv/installer.token")

port[go]=$(pick_port)
(cd "$srv" && exec setsid "$build/bench-peer" -addr "127.0.0.1:${port[go]}" -dist dist \
    -token installer.token > "$dir/go.log" 2>&1) &
pid[go]=$!
pids+=("${pid[go]}")
wait_port go "$dir/go.log"

# Room in each worker for all the held connections, as one worker may take them all (nginx sets
# the slots up at start, so its idle memory holds them); keep-alive without a request cap, as the
# others have.
port[nginx]=$(pick_port)
cat > "$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
worker_rlimit_nofile $((2 * (idle_conns + conns) + 200));
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections $((idle_conns + conns + 100)); }
http {
    access_log off;
    include /etc/nginx/mime.types;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 10000000;
    client_body_temp_path $dir/nginx;
    proxy_temp_path $dir/nginx;
    fastcgi_temp_path $dir/nginx;
    uwsgi_temp_path $dir/nginx;
    scgi_temp_path $dir/nginx;
    server {
        listen 127.0.0.1:${port[nginx]};
        location /web/ { alias $srv/dist/web/; }
    }
}
CONF
setsid nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" 2> "$dir/nginx.log" &
pid[nginx]=$!
pids+=("${pid[nginx]}")
wait_port nginx "$dir/nginx.log"

# A daemon allowed 1024 descriptors, for the ceiling's phase; started with the others, while
# the ports picked are still free (thousands of connections come and go before its phase).
capped=$dir/capped
mkdir -p "$capped"
cp -r "$srv/installer-server" "$srv/dist" "$srv/service.sh" "$capped/"
port[capped]=$(pick_port)
(cd "$capped" && exec prlimit --nofile=1024:1024 ./installer-server -port "${port[capped]}" \
    > "$dir/capped.log" 2>&1) &
pid[capped]=$!
pids+=("${pid[capped]}")
wait_port capped "$dir/capped.log"

url() { echo "http://127.0.0.1:${port[$1]}$2"; }
action_url() { url "$1" "/installer?token=$token&action=$2"; }

for s in daemon nginx go; do
    for f in small.html big.bin; do
        got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$(url $s /web/$f)")
        [ "$got" = "200 $(stat -c %s "$srv/dist/web/$f")" ] || {
            echo "compare: $s answers /web/$f with $got" >&2
            exit 1
        }
    done
done
for s in daemon go; do
    got=$(curl -s "$(action_url $s status)")
    [ "$got" = '{"code":100000,"message":["status: running"]}' ] || {
        echo "compare: $s answers status with $got" >&2
        exit 1
    }
done

# A server's processes: itself and its children (nginx's workers; the daemon's scripts).
family() {
    echo "$1"
    awk -v p="$1" '{ sub(/.*\) /, ""); if ($2 == p) { split(FILENAME, f, "/"); print f[3] } }' \
        /proc/[0-9]*/stat 2>/dev/null || true
}
# Resident KiB of a server's processes as if they were one: each one's private pages, and the
# shared ones once (nginx's workers share most of theirs with the master). For one process this
# is its RSS.
rss_kib() {
    local p
    for p in "$@"; do
        awk '/^Private_(Clean|Dirty):/ { p += $2 } /^Shared_(Clean|Dirty):/ { s += $2 }
             END { print p + 0, s + 0 }' "/proc/$p/smaps_rollup" 2>/dev/null || true
    done | awk '{ p += $1; if ($2 > s) s = $2 } END { print p + s }'
}
# Every time a thread was switched out, on purpose or not: a thread that sleeps and never wakes
# adds nothing.
wakeups() {
    local p
    for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null || true; done |
        awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
}
cpu_ns() {
    local p
    for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null || true; done |
        awk '{ s += $1 } END { printf "%.0f\n", s }'
}
peak_rss_kib() {
    local seconds=$1 max=0 v
    shift
    for _ in $(seq $((seconds * 4))); do
        v=$(rss_kib "$@")
        if [ "$v" -gt "$max" ]; then max=$v; fi
        sleep 0.25
    done
    echo "$max"
}

declare -A fam wake cpu mem_idle mem_load mem_conns rps p99 big status_ms batch
for s in daemon nginx go; do fam[$s]=$(family "${pid[$s]}" | tr '\n' ' '); done

# Idle: the servers named, at once over the same seconds; figures kept under NAME plus SUFFIX.
idle_window() {
    local suffix=$1 s
    shift
    declare -A w0 c0
    for s in "$@"; do
        w0[$s]=$(wakeups ${fam[$s]})
        c0[$s]=$(cpu_ns ${fam[$s]})
    done
    sleep "$idle_secs"
    for s in "$@"; do
        wake[$s$suffix]=$(($(wakeups ${fam[$s]}) - w0[$s]))
        cpu[$s$suffix]=$(awk -v a="${c0[$s]}" -v b="$(cpu_ns ${fam[$s]})" \
            'BEGIN { printf "%.1f", (b - a) / 1e6 }')
    done
}
# Threads that the checks above started end 2 s after they had nothing to do, which wakes them
# once: idle means after that.
sleep 3
idle_window "" daemon nginx go
for s in daemon nginx go; do mem_idle[$s]=$(rss_kib ${fam[$s]}); done

# wrk with keep-alive; sets got_rps and got_p99 (ms), and notes any failed request.
load() {
    local name=$1 threads=$2 c=$3 target=$4 out
    out=$(wrk -t"$threads" -c"$c" -d"${secs}s" --timeout 10s --latency "$target") ||
        notes+=("$name: wrk failed")
    local failed
    failed=$(grep -E 'Non-2xx|Socket errors' <<< "$out" | tr -s ' ' | paste -sd ';' || true)
    if [ -n "$failed" ]; then notes+=("$name: wrk saw $failed"); fi
    read -r got_rps got_p99 < <(awk '/Requests\/sec/ { r = $2 }
        $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                      p = v * (u == "us" ? 0.001 : u == "s" ? 1000 : u == "m" ? 60000 : 1) }
        END { printf "%s %s\n", r, p }' <<< "$out")
}

# Sums of the rounds, divided at the end; one failed round makes the figure n/a.
add() {
    sum[$1]=$(awk -v a="${sum[$1]:-0}" -v b="$2" \
        'BEGIN { print a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ ? a + b : "n/a" }')
}
mean() {
    awk -v a="${sum[$1]}" -v n="$rounds" \
        'BEGIN { if (a ~ /^[0-9.]+$/) printf "%.3f", a / n; else print a }'
}
per_ms() {
    awk -v r="$1" 'BEGIN { if (r ~ /^[0-9.]+$/ && r > 0) print 1000 / r; else print "n/a" }'
}
# Records the daemon through the next timed run of SERVER, in the first round only. Threads that
# exist before perf attaches are not followed, so the run waits until perf has started.
profiling=
profile() {
    profiling=
    [ -n "$perf_dir" ] && [ "$round" = 1 ] && [ "$1" = daemon ] || return 0
    rm -f "$perf_dir/$2.data"
    perf record $perf_flags -q -p "${pid[daemon]}" -o "$perf_dir/$2.data" -- sleep $((secs + 60)) \
        > /dev/null 2>&1 &
    profiling=$!
    pids+=("$profiling")
    for _ in $(seq 100); do
        [ -s "$perf_dir/$2.data" ] && break
        sleep 0.1
    done
    sleep 0.5
}
profiled() {
    [ -n "$profiling" ] || return 0
    kill -INT "$profiling" 2>/dev/null || true
    reap "$profiling"
}
declare -A sum
for round in $(seq "$rounds"); do
    for s in daemon nginx go; do
        peak_rss_kib "$secs" ${fam[$s]} > "$dir/peak" &
        sampler=$!
        pids+=("$sampler")
        profile $s small_file
        load "$s 1 KB" 2 "$conns" "$(url $s /web/small.html)"
        profiled
        add "rps $s" "$got_rps"
        add "p99 $s" "$got_p99"
        reap "$sampler"
        peak=$(cat "$dir/peak")
        if [ "${peak:-0}" -gt "${mem_load[$s]:-0}" ]; then mem_load[$s]=$peak; fi
        profile $s big_file
        load "$s 1 MiB" 2 "$conns" "$(url $s /web/big.bin)"
        profiled
        add "big $s" "$got_rps"
    done
    # Many connections at once: the tail is what a crowd of threads would make worse.
    for s in daemon nginx; do
        load "$s 1 KB, $crowd connections" 2 "$crowd" "$(url $s /web/small.html)"
        add "crowd rps $s" "$got_rps"
        add "crowd p99 $s" "$got_p99"
        if [ $s = daemon ]; then crowd_threads=$(awk '/^Threads:/ { print $2 }' \
            "/proc/${pid[daemon]}/status"); fi
    done
    # Sequential "status", one request after the other on one kept-alive connection, against
    # the same script started bare one run after the other.
    for s in daemon go; do
        profile $s status
        load "$s status" 1 1 "$(action_url $s status)"
        profiled
        add "status $s" "$(per_ms "$got_rps")"
    done
    r=$(cd "$srv" && "$build/bare_spawn" "$secs" 1000000 "./service.sh status") || r=
    add "status bare" "$(per_ms "${r##* }")"
done
for s in daemon nginx go; do
    rps[$s]=$(mean "rps $s") p99[$s]=$(mean "p99 $s") big[$s]=$(mean "big $s")
done
declare -A crowd_rps crowd_p99
for s in daemon nginx; do crowd_rps[$s]=$(mean "crowd rps $s") crowd_p99[$s]=$(mean "crowd p99 $s"); done
for s in daemon go bare; do status_ms[$s]=$(mean "status $s"); done

# One-second actions all sent at once.
now() { date +%s.%N; }
round=1
for s in daemon go; do
    profile $s actions
    args=()
    for _ in $(seq "$actions"); do args+=(-o /dev/null "$(action_url $s check)"); done
    t0=$(now)
    ok=$(curl -s --no-progress-meter -Z --parallel-max "$actions" --max-time 60 \
        -w '%{http_code}\n' "${args[@]}" | grep -c '^200$' || true)
    batch[$s]=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
    [ "$ok" = "$actions" ] || notes+=("$s: $ok of $actions one-second actions answered 200")
    profiled
done
t0=$(now)
(cd "$srv" && for _ in $(seq "$actions"); do bash -c "./service.sh check" > /dev/null & done; wait)
batch[shell]=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')

# Holds COUNT idle connections to PORT in the background (holder=its PID) until they are all
# open; false, with a note, when they could not be.
hold() {
    : > "$dir/hold"
    "$build/hold_conns" "$1" "$2" 120 /web/small.html > "$dir/hold" 2> "$dir/hold.err" &
    holder=$!
    pids+=("$holder")
    for _ in $(seq 1200); do
        grep -q ready "$dir/hold" && return 0
        kill -0 "$holder" 2>/dev/null || break
        sleep 0.1
    done
    notes+=("$3: could not hold $2 connections: $(tr '\n' ' ' < "$dir/hold.err")")
    return 1
}
unhold() {
    kill "$holder" 2>/dev/null || true
    reap "$holder"
}
# Milliseconds that a fresh GET of URL takes, or n/a when it fails.
fresh_ms() {
    curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}' "$1" |
        awk '$1 == 200 { printf "%.2f", $2 * 1000; ok = 1 } END { if (!ok) print "n/a" }'
}

# Idle kept-alive connections: each server holds them in turn.
for s in daemon nginx go; do
    mem_conns[$s]=n/a
    if hold "${port[$s]}" "$idle_conns" "$s"; then
        sleep 1
        mem_conns[$s]=$(rss_kib ${fam[$s]})
    fi
    unhold
done

# Many idle connections, then a fresh request; and the descriptors the daemon has left. nginx
# sits this one out: its slots are set up at start for the figures above.
declare -A fresh
spare=n/a
for s in daemon go; do
    fresh[$s]=n/a
    if hold "${port[$s]}" "$many_conns" "$s"; then
        sleep 1
        fresh[$s]=$(fresh_ms "$(url $s /web/small.html)")
        if [ $s = daemon ]; then
            limit=$(awk '/^Max open files/ { print $4 }' "/proc/${pid[daemon]}/limits")
            spare=$((limit - $(find "/proc/${pid[daemon]}/fd" -mindepth 1 | wc -l)))
        fi
    fi
    unhold
done

# The ceiling reached by idle connections: a daemon allowed 1024 descriptors is held more idle
# connections than its ceiling lets in, and a fresh client must still be served.
capped_ms=n/a
if hold "${port[capped]}" 1200 "capped daemon"; then
    capped_ms=$(fresh_ms "$(url capped /web/small.html)")
    unhold
fi
reclaimed=$(grep -o 'closed [0-9]* idle or stalled' "$dir/capped.log" | head -1 || true)
[ -n "$reclaimed" ] && notes+=("the daemon at its ceiling logged: ${reclaimed} connections")
kill "${pid[capped]}" 2>/dev/null || true
reap "${pid[capped]}"

# Idle again once a background run has ended: the poller must have gone back to sleep.
curl -s -o /dev/null "$(action_url daemon downloadImage)"
for _ in $(seq 300); do
    grep -q 'AsyncExecShell-End' "$dir/daemon.log" && break
    sleep 0.1
done
sleep 3
idle_window _after daemon nginx

# One row a measure, every server's figure side by side: measure | daemon | nginx | Go peer |
# other | the daemon's ratio to each | goal | result. The figures are DAEMON NGINX GO and, where
# a measure has one, OTHER_NAME OTHER (a bare spawn, a shell); "-" where a server has no such
# figure, "n/a" where it was not measured. GOAL is "PEER >= X", "PEER > X" or "PEER <= X" on the
# daemon's ratio to PEER (nginx, go or other), "= X", "under X" or "over X" on the daemon's figure
# alone, or "-" for none; a row with several goals separates them with "; ".
row() {
    awk -v m="$1" -v unit="$2" -v goal="$3" -v d="$4" -v n="$5" -v g="$6" -v on="${7:-}" \
        -v o="${8:--}" 'BEGIN {
        fmt = unit == "req/s" || unit == "" ? "%.0f" : unit ~ /^MiB/ ? "%.1f" : "%.2f"
        split("daemon nginx go other", keys, " ")
        v["daemon"] = d; v["nginx"] = n; v["go"] = g; v["other"] = o
        label["nginx"] = "nginx"; label["go"] = "Go peer"; label["other"] = on
        for (i = 1; i <= 4; i++) {
            k = keys[i]
            ok[k] = v[k] ~ /^[0-9.]+$/
            shown[k] = ok[k] ? sprintf(fmt, v[k]) (unit != "" ? " " unit : "") : v[k] == "" ? "-" : v[k]
        }
        shown["other"] = o == "-" || o == "" ? "-" : on " " shown["other"]
        ratios = ""
        for (i = 2; i <= 4; i++) {
            k = keys[i]
            if (!ok["daemon"] || !ok[k] || v[k] <= 0) continue
            r[k] = d / v[k]
            ratios = ratios (ratios == "" ? "" : ", ") sprintf("%.2fx %s", r[k], label[k])
        }
        if (ratios == "") ratios = "-"
        # Each goal of a row in turn; the row meets them all or none is met.
        gs = ""; res = ""
        count = split(goal, goals, /; */)
        for (j = 1; j <= count; j++) {
            split(goals[j], gl, " ")
            if (gl[1] ~ /^(nginx|go|other)$/) {
                peer = gl[1]; op = gl[2]; x = gl[3]
                text = op " " x "x " label[peer]
                if (!(peer in r)) one = "not measured"
                else if (op == ">=") one = r[peer] >= x ? "met" : "not met"
                else if (op == ">") one = r[peer] > x ? "met" : "not met"
                else one = r[peer] <= x ? "met" : "not met"
            } else if (goals[j] == "-") {
                text = "-"; one = "-"
            } else {
                text = gl[1] == "=" ? gl[2] : goals[j]
                if (!ok["daemon"]) one = "not measured"
                else if (gl[1] == "under") one = d < gl[2] ? "met" : "not met"
                else if (gl[1] == "over") one = d > gl[2] ? "met" : "not met"
                else one = d == gl[2] ? "met" : "not met"
            }
            gs = gs (gs == "" ? "" : ", ") text
            if (res == "" || res == "met" || one == "not met") res = one
        }
        printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", m, shown["daemon"], shown["nginx"],
            shown["go"], shown["other"], ratios, gs, res
    }'
}
kib_mib() {
    awk -v k="$1" 'BEGIN { if (k ~ /^[0-9]+$/) printf "%.3f", k / 1024; else print "n/a" }'
}

echo
echo "Side by side on $(nproc) cores, $(date +%F), $mode mode (wrk ${secs} s per run, $conns" \
    "connections); load average before the run: $load_before"
echo
echo "| measure | daemon | nginx | Go peer | other | ratio | goal | result |"
echo "|---|---|---|---|---|---|---|---|"
row "1 KB file, $conns connections, requests/s, keep-alive" req/s "nginx >= 1.0; go > 1.0" \
    "${rps[daemon]}" "${rps[nginx]}" "${rps[go]}"
row "1 KB file, $conns connections, p99 latency" ms "nginx <= 1.5" \
    "${p99[daemon]}" "${p99[nginx]}" "${p99[go]}"
row "1 KB file, $crowd connections, requests/s" req/s "nginx >= 1.0" \
    "${crowd_rps[daemon]}" "${crowd_rps[nginx]}" -
row "1 KB file, $crowd connections, p99 latency" ms "nginx <= 1.5" \
    "${crowd_p99[daemon]}" "${crowd_p99[nginx]}" -
row "daemon threads after $crowd connections" "" "under 40" "${crowd_threads:-n/a}" - -
row "1 MiB file, throughput" MiB/s - "${big[daemon]}" "${big[nginx]}" "${big[go]}"
row "sequential status, per request" ms "other <= 1.05" \
    "${status_ms[daemon]}" - "${status_ms[go]}" "bare posix_spawn" "${status_ms[bare]}"
row "$actions one-second actions at once" s "go <= 1.0" \
    "${batch[daemon]}" - "${batch[go]}" "a shell" "${batch[shell]}"
row "idle thread wake-ups in $idle_secs s" "" "= 0" "${wake[daemon]}" "${wake[nginx]}" "${wake[go]}"
row "idle thread wake-ups in $idle_secs s after a background run" "" "= 0" \
    "${wake[daemon_after]}" "${wake[nginx_after]}" -
row "idle CPU in $idle_secs s" ms - "${cpu[daemon]}" "${cpu[nginx]}" "${cpu[go]}"
row "memory idle (RSS)" MiB - "$(kib_mib "${mem_idle[daemon]}")" \
    "$(kib_mib "${mem_idle[nginx]}")" "$(kib_mib "${mem_idle[go]}")"
row "memory under 1 KB load, peak (RSS)" MiB - "$(kib_mib "${mem_load[daemon]}")" \
    "$(kib_mib "${mem_load[nginx]}")" "$(kib_mib "${mem_load[go]}")"
row "memory with $idle_conns idle keep-alive connections (RSS)" MiB "nginx <= 1.0" \
    "$(kib_mib "${mem_conns[daemon]}")" "$(kib_mib "${mem_conns[nginx]}")" \
    "$(kib_mib "${mem_conns[go]}")"
row "fresh request with $many_conns idle connections open" ms "under 50" \
    "${fresh[daemon]}" - "${fresh[go]}"
row "descriptors left with $many_conns idle connections open" "" "over 0" "$spare" - -
row "fresh request with the ceiling of a 1024-descriptor daemon reached by 1200 idle" ms \
    "under 1000" "$capped_ms" - -
if [ -n "$perf_dir" ]; then
    notes+=("profiled with perf, so the daemon's figures are low:"
        "perf report -i $perf_dir/PHASE.data")
fi
if [ ${#notes[@]} -gt 0 ]; then
    echo
    for n in "${notes[@]}"; do echo "- $n"; done
fi
