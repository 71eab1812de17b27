#!/usr/bin/env python3
"""What clients that list every run record cost everyone else: READERS clients, each on a
keep-alive connection of its own with the read-only token, ask for GET /runs?limit=1000 of a
journal of 1,000 records again as soon as each reply has come, while fresh requests (a list of one
record, a small file), each on a new connection, are timed. Prints markdown rows; asserts nothing.

    bench/runs_readers.py BIN [READERS] [SECS]

The readers run in a process of their own, so that the timed requests never wait for them here.
The daemon runs in a session of its own, as a service manager starts it. Loopback only; bounded
in time (SECS of load, each timed request at most TIMEOUT); it ends only the processes it
started."""

import json
import multiprocessing
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/installer-server")
READERS = int(sys.argv[2]) if len(sys.argv) > 2 else 250
SECS = float(sys.argv[3]) if len(sys.argv) > 3 else 40
RECORDS = 1000
SAMPLES = 8
TIMEOUT = 90
WARM_UP = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_stat(pid):
    """Threads, and CPU seconds spent so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[17]), (int(fields[11]) + int(fields[12])) / tick


def write_journal(folder):
    """RECORDS ended runs of a few actions, as the daemon writes them, loaded at its start."""
    base_ms = 1767225600000
    with open(os.path.join(folder, "installer.runs"), "w") as f:
        for n in range(RECORDS):
            started = base_ms + n * 60000
            action = ("status", "checkHealth", "downloadImage", "start")[n % 4]
            f.write(json.dumps({
                "id": "%016x" % ((started << 20) | n),
                "kind": "background" if action == "downloadImage" else "sync",
                "endpoint": "/installer", "action": action, "words": [action, "--all"],
                "words_bytes": len(action) + 5, "command": "./service.sh %s --all" % action,
                "command_bytes": len(action) + 19, "truncated": False,
                "client": "192.0.2.%d:%d" % (n % 250, 40000 + n),
                "started_at": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(started / 1000))
                + ".123Z",
                "ended_at": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(started / 1000 + 3))
                + ".456Z",
                "state": "failed" if n % 7 == 0 else "succeeded",
                "exit_code": 1 if n % 7 == 0 else 0, "lines": 40 + n % 13, "bytes": 2000 + n,
                "output_kept": n >= RECORDS - 50, "output_cut": False, "time_limit_ms": None,
            }, separators=(",", ":")) + "\n")


def start(folder):
    port = free_port()
    log = open(os.path.join(folder, "daemon.log"), "w")
    proc = subprocess.Popen([os.path.join(folder, "installer-server"), "-port", str(port)],
                            cwd=folder, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    deadline = time.time() + 15
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("runs_readers: the daemon did not listen")


def get(port, target, token=None):
    """A whole reply on a new connection: its status line, its body's length, milliseconds."""
    began = time.monotonic()
    auth = "Authorization: Bearer %s\r\n" % token if token else ""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n"
                   % (target, auth)).encode())
        data = b""
        while True:
            got = s.recv(1 << 20)
            if not got:
                break
            data += got
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(), len(body), (time.monotonic() - began) * 1000


def readers(port, token, count, stop, out):
    """count keep-alive clients asking for every record, one request each at a time, until stop
    is set or the hard deadline passes; puts the number of replies and bytes they had."""
    request = ("GET /runs?limit=%d HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n"
               % (RECORDS, token)).encode()
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        s.sendall(request)
        socks.append(s)
        sel.register(s, selectors.EVENT_READ, {"head": b"", "left": None})
    replies = 0
    received = 0
    buf = bytearray(1 << 20)
    deadline = time.monotonic() + SECS + TIMEOUT + 30
    while not stop.is_set() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            st = key.data
            try:
                n = key.fileobj.recv_into(buf)
            except BlockingIOError:
                continue
            if not n:
                sel.unregister(key.fileobj)
                continue
            received += n
            # Only the head is kept; of the body, how much is still to come.
            if st["left"] is None:
                st["head"] += buf[:n]
                head_end = st["head"].find(b"\r\n\r\n")
                if head_end < 0:
                    continue
                length = 0
                for line in st["head"][:head_end].split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                st["left"] = length - (len(st["head"]) - head_end - 4)
            else:
                st["left"] -= n
            if st["left"] <= 0:
                st["head"] = b""
                st["left"] = None
                replies += 1
                key.fileobj.sendall(request)
    for s in socks:
        s.close()
    out.put((replies, received))


def timed(port, token, stop_at):
    """Fresh requests, turn about, until SAMPLES have come or stop_at has passed."""
    lists, files = [], []
    while len(lists) + len(files) < SAMPLES and time.monotonic() < stop_at:
        if len(lists) <= len(files):
            status, _, ms = get(port, "/runs?limit=1", token)
            lists.append(ms)
        else:
            status, _, ms = get(port, "/web/small.html")
            files.append(ms)
        if not status.endswith("200 OK"):
            sys.exit("runs_readers: a fresh request got " + status)
        # Pacing between samples, not waiting for any event.
        time.sleep(0.2)
    return lists, files


def figure(samples):
    if not samples:
        return "none answered"
    return "%.1f ms median, %.1f ms max (%d)" % (statistics.median(samples), max(samples),
                                                 len(samples))


folder = tempfile.mkdtemp(prefix="installer-readers-")
proc = None
rows = []
try:
    shutil.copy(BIN, folder)
    os.makedirs(os.path.join(folder, "dist", "web"))
    with open(os.path.join(folder, "dist", "web", "small.html"), "w") as f:
        f.write("a" * 1024)
    with open(os.path.join(folder, "service.sh"), "w") as f:
        f.write("#!/usr/bin/env bash\necho ok\n")
    os.chmod(os.path.join(folder, "service.sh"), 0o755)
    write_journal(folder)
    proc, port = start(folder)
    token = open(os.path.join(folder, "installer.readonly.token")).read().strip()
    status, length, _ = get(port, "/runs?limit=%d" % RECORDS, token)
    if not status.endswith("200 OK"):
        sys.exit("runs_readers: the list got " + status)

    lists, files = timed(port, token, time.monotonic() + 10)
    rows.append("| quiet | %s | %s | - | - | %.1f |" % (figure(lists), figure(files),
                                                       os.getloadavg()[0]))

    stop = multiprocessing.Event()
    out = multiprocessing.Queue()
    reader = multiprocessing.Process(target=readers, args=(port, token, READERS, stop, out))
    _, cpu_before = proc_stat(proc.pid)
    began = time.monotonic()
    reader.start()
    time.sleep(WARM_UP)
    lists, files = timed(port, token, began + SECS)
    threads, cpu_after = proc_stat(proc.pid)
    stop.set()
    replies, received = out.get(timeout=60)
    reader.join(timeout=30)
    took = time.monotonic() - began
    rows.append("| %d readers of %d records (%d KB a list) | %s | %s | %.0f lists/s | "
                "%.0f%% of a core, %d threads | %.1f |" % (
                    READERS, RECORDS, length // 1000, figure(lists), figure(files),
                    replies / took, 100 * (cpu_after - cpu_before) / took, threads,
                    os.getloadavg()[0]))
finally:
    if proc is not None:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
    shutil.rmtree(folder, ignore_errors=True)

print("| load | fresh GET /runs?limit=1 | fresh GET of a 1 KB file | lists answered | daemon "
      "| load average |")
print("|---|---|---|---|---|---|")
for r in rows:
    print(r)
