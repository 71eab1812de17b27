#!/usr/bin/env python3
"""How long a line the script writes takes to reach a client: through the run's event stream,
and through asyncOutput polled once a second, side by side on the same background run.

    bench/output_latency.py BIN [LINES]

The control script writes LINES lines (200), each carrying the time it was written, 20 ms
apart; each client notes when every line first reaches it. Loopback only; bounded in time."""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else "build-bench/installer-server"
LINES = int(sys.argv[2]) if len(sys.argv) > 2 else 200

SCRIPT = """#!/usr/bin/env bash
case "$1" in
downloadImage)
    for i in $(seq %d); do echo "$i $(date +%%s%%N)"; sleep 0.02; done ;;
esac
""" % LINES


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, **form):
    data = urllib.parse.urlencode(form).encode()
    with urllib.request.urlopen(url, data, timeout=10) as r:
        return r.headers, json.loads(r.read())


def stream(port, token, run_id, seen, done):
    """Reads the run's event stream; notes the receipt time of each line."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(("GET /runs/%s/output HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
               "Authorization: Bearer %s\r\n\r\n" % (run_id, token)).encode())
    buf = b""
    deadline = time.time() + 60
    while time.time() < deadline and b"event: end" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            break
        now = time.time_ns()
        buf += chunk
        for line in buf.split(b"\n"):
            if line.startswith(b"data: ") and b" " in line[6:]:
                parts = line[6:].split(b" ")
                if len(parts) == 2 and parts[0].isdigit() and parts[0] not in seen:
                    seen[parts[0]] = (now - int(parts[1])) / 1e6
        # Keep only an unfinished last line for the next read.
        buf = buf[buf.rfind(b"\n") + 1:] if b"event: end" not in buf else buf
    s.close()
    done.set()


def main():
    work = tempfile.mkdtemp()
    proc = None
    try:
        os.makedirs(os.path.join(work, "dist/web"))
        shutil.copy(BIN, os.path.join(work, "installer-server"))
        with open(os.path.join(work, "service.sh"), "w") as f:
            f.write(SCRIPT)
        os.chmod(os.path.join(work, "service.sh"), 0o755)
        port = free_port()
        proc = subprocess.Popen(["./installer-server", "-port", str(port)], cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = "http://127.0.0.1:%d/installer" % port
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        token = open(os.path.join(work, "installer.token")).read().strip()
        headers, _ = post(url, token=token, action="downloadImage")
        run_id = headers["X-Run-Id"]
        streamed, done = {}, threading.Event()
        threading.Thread(target=stream, args=(port, token, run_id, streamed, done),
                         daemon=True).start()
        polled = {}
        deadline = time.time() + 60
        while time.time() < deadline and not done.is_set():
            _, reply = post(url, token=token, action="asyncOutput")
            now = time.time_ns()
            for line in reply["message"]:
                parts = line.split(" ")
                if len(parts) == 2 and parts[0] not in polled:
                    polled[parts[0]] = (now - int(parts[1])) / 1e6
            time.sleep(1)
        done.wait(10)

        def row(name, values):
            values = sorted(values)
            if not values:
                return "  %-34s no lines arrived" % name
            p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
            return "  %-34s median %8.2f ms   p99 %8.2f ms   (%d lines)" % (
                name, statistics.median(values), p99, len(values))

        print("output latency: a line from the script's write to the client's receipt")
        print(row("event stream (/runs/<id>/output)", streamed.values()))
        print(row("asyncOutput polled once a second", polled.values()))
        if streamed and polled:
            print("  ratio, medians: the stream takes %.3fx the poll's time" %
                  (statistics.median(streamed.values()) / statistics.median(polled.values())))
    finally:
        if proc:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
