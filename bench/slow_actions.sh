#!/usr/bin/env bash
# Sends N maintenance requests at once whose script sleeps one second, and compares the batch
# with the same N scripts started side by side straight from this shell: the daemon runs them
# concurrently, so the ratio should stay near 1 (and the batch near one second where starting
# N processes is cheap).
set -euo pipefail

bin=${1:-build-bench/installer-server}
n=${N:-200}
dir=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

cp "$bin" "$dir/installer-server"
printf '#!/usr/bin/env bash\nsleep 1\necho done\n' > "$dir/service.sh"
chmod +x "$dir/service.sh"
port=$(shuf -i 20000-60000 -n 1)
(cd "$dir" && exec ./installer-server -port "$port" > log 2>&1) &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.05
done
token=$(tr -d '\n' < "$dir/installer.token")
url="http://127.0.0.1:$port/installer?token=$token&action=status"

now() { date +%s.%N; }
t0=$(now)
curl -s -o /dev/null "$url"
t1=$(now)
urls=()
for _ in $(seq "$n"); do urls+=(-o /dev/null "$url"); done
ok=$(curl -s -S --no-progress-meter -Z --parallel-max "$n" -w '%{http_code}\n' "${urls[@]}" | grep -c '^200$' || true)
t2=$(now)
(cd "$dir" && for _ in $(seq "$n"); do bash -c "./service.sh status" > /dev/null & done; wait)
t3=$(now)

awk -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v n="$n" -v ok="$ok" 'BEGIN {
    one = t1 - t0; all = t2 - t1; bare = t3 - t2
    printf "one slow action: %.2f s\n", one
    printf "%d at once through the daemon: %.2f s (%d answered 200)\n", n, all, ok
    printf "%d scripts at once from the shell: %.2f s\n", n, bare
    printf "ratio daemon / shell: %.2f\n", all / bare
}'
