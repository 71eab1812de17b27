#!/usr/bin/env python3
"""What clients that only wait cost the daemon: its threads and resident memory with COUNT
clients that never read a large reply, COUNT followers of a run's event stream that never read
(the run has written 20 MB), and COUNT TLS handshakes that stop after six bytes; and how long a
fresh request takes meanwhile. Prints markdown rows.

    bench/waiting.py BIN [COUNT]

The daemon runs in a session of its own, as a service manager starts it. Loopback only;
bounded in time; it ends only the processes it started."""

import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/installer-server")
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 1000

SCRIPT = """#!/usr/bin/env bash
case "$1" in
downloadImage)
    head -c 20000000 /dev/zero | tr '\\0' x | fold -w 99
    for i in $(seq 1200); do [ -e release ] && break; sleep 0.05; done ;;
esac
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def start(folder, args):
    port = free_port()
    log = open(os.path.join(folder, "daemon.log"), "w")
    proc = subprocess.Popen([os.path.join(folder, "installer-server"), "-port", str(port)] + args,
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
    sys.exit("waiting: the daemon did not listen")


def fresh_ms(port, tls):
    """Time to open a connection and get a small file."""
    began = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if tls:
        import ssl
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    s.sendall(b"GET /web/small.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
    return (time.monotonic() - began) * 1000


def non_reader(port, request):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(request)
    return s


def measure(name, proc, port, tls, open_clients):
    time.sleep(0.5)
    threads, rss = status(proc.pid, "Threads"), status(proc.pid, "VmRSS")
    clients = open_clients()
    time.sleep(2)
    fresh = fresh_ms(port, tls)
    rows.append("| %d %s | %d | %d | %.1f MiB | %.1f MiB | %.2f ms |" % (
        COUNT, name, threads, status(proc.pid, "Threads"), rss / 1024,
        status(proc.pid, "VmRSS") / 1024, fresh))
    for c in clients:
        c.close()


rows = []
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
folder = tempfile.mkdtemp(prefix="installer-waiting-")
procs = []
try:
    shutil.copy(BIN, folder)
    os.makedirs(os.path.join(folder, "dist", "web"))
    with open(os.path.join(folder, "dist", "web", "small.html"), "w") as f:
        f.write("a" * 1024)
    with open(os.path.join(folder, "dist", "web", "big.bin"), "w") as f:
        f.write("b" * (4 << 20))
    with open(os.path.join(folder, "service.sh"), "w") as f:
        f.write(SCRIPT)
    os.chmod(os.path.join(folder, "service.sh"), 0o755)

    proc, port = start(folder, [])
    procs.append(proc)
    token = open(os.path.join(folder, "installer.token")).read().strip()
    request = b"GET /web/big.bin HTTP/1.1\r\nHost: x\r\n\r\n" * 3
    measure("clients not reading a 4 MiB file", proc, port, False,
            lambda: [non_reader(port, request) for _ in range(COUNT)])

    req = urllib.request.Request("http://127.0.0.1:%d/installer" % port,
                                 data=("token=%s&action=downloadImage" % token).encode())
    with urllib.request.urlopen(req, timeout=10) as r:
        run_id = r.headers["X-Run-Id"]
    deadline = time.time() + 60
    while time.time() < deadline:
        with urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/runs/%s" % (port, run_id),
                headers={"Authorization": "Bearer " + token}), timeout=10) as r:
            if b'"bytes":2' in r.read():  # 20,000,000 and more
                break
        time.sleep(0.1)
    follow = ("GET /runs/%s/output HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
              "Authorization: Bearer %s\r\n\r\n" % (run_id, token)).encode()
    measure("followers not reading a run of 20 MB", proc, port, False,
            lambda: [non_reader(port, follow) for _ in range(COUNT)])
    open(os.path.join(folder, "release"), "w").close()

    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-keyout", os.path.join(folder, "key.pem"), "-out",
                    os.path.join(folder, "cert.pem")], check=True, capture_output=True)
    tls_proc, tls_port = start(folder, ["-state-dir", os.path.join(folder, "tls-state"),
                                        "-tls-cert", "cert.pem", "-tls-key", "key.pem"])
    procs.append(tls_proc)

    def stalled():
        out = []
        for _ in range(COUNT):
            s = socket.create_connection(("127.0.0.1", tls_port))
            s.sendall(b"\x16\x03\x01\x02\x00\x01")
            out.append(s)
        return out

    measure("TLS handshakes stalled after 6 bytes", tls_proc, tls_port, True, stalled)
finally:
    for p in procs:
        p.terminate()
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(folder, ignore_errors=True)

print("| waiting clients | threads before | threads with them | memory before | memory with them "
      "| a fresh request meanwhile |")
print("|---|---|---|---|---|---|")
for r in rows:
    print(r)
