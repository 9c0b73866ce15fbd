"""What every part of the benchmark shares: the knobs from the environment,
processes (start, stop, pin to a core, resident memory) and HTTP calls."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20


class HarnessError(Exception):
    pass


def env_int(name, default):
    v = os.environ.get(name, "")
    return int(v) if v.strip() else default


SMOKE = os.environ.get("BENCH_SMOKE", "") not in ("", "0")
RECORDS = env_int("BENCH_RECORDS", 2000 if SMOKE else 100000)
ROUNDS = max(1, env_int("BENCH_ROUNDS", 1 if SMOKE else 3))
SECONDS = max(1, env_int("BENCH_SECONDS", 1 if SMOKE else 3))
FILE_MB = max(1, env_int("BENCH_FILE_MB", 16 if SMOKE else 1024))
THUMBS = max(1, env_int("BENCH_THUMBS", 200 if SMOKE else 2000))
SYNC_IDS = max(2, env_int("BENCH_SYNC_IDS", 2000 if SMOKE else 32000))
SQL_REPS = 5 if SMOKE else 15
INVENTORY_CHUNKS = max(1, env_int("BENCH_INVENTORY_CHUNKS", 200 if SMOKE else 10000))
CHUNK = 10 * MIB
IN_FLIGHT = 4
BUILD = os.path.join(ROOT, os.environ.get("BENCH_BUILD", "build-release"))
PER_PAGE = 30
USERS = {"alice": "alice-bench-pw", "bob": "bob-bench-pw"}
LIBRARY = os.environ.get("BENCH_LIBRARY", "")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssSampler:
    """Samples a process's resident set every 10 ms while in a with-block."""

    def __init__(self, pid):
        self.pid, self.peak, self.first = pid, 0, None
        self._stop = threading.Event()

    def __enter__(self):
        self.first = rss_kib(self.pid)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            self._stop.wait(0.01)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_kib(self.pid))


def stop_process(proc):
    """Ends a process this harness started, by its own pid."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


# ---------------------------------------------------------------- HTTP

def request(port, method, path, body=None, headers=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def api(port, method, path, token=None, body=None):
    """A JSON API call that must succeed; returns the envelope's data."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = json.dumps(body).encode() if body is not None else None
    status, raw = request(port, method, path, data, headers)
    try:
        reply = json.loads(raw)
    except ValueError:
        reply = None
    if status != 200 or not isinstance(reply, dict) or reply.get("code") != 0:
        raise HarnessError(f"{method} {path}: HTTP {status}: {raw[:300]!r}")
    return reply.get("data")


def wait_health(port, proc, limit=120.0):
    """Seconds from now until /health answers 200; raises if it never does."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if proc.poll() is not None:
            raise HarnessError(f"server exited with status {proc.returncode} during start-up")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                head = s.recv(64)
                if head.startswith(b"HTTP/1.1 200"):
                    return time.monotonic() - start
        except OSError:
            pass
        time.sleep(0.002)
    raise HarnessError("server did not answer /health within %.0f s" % limit)


class RawConnection:
    """One keep-alive client connection that can send bodies with sendfile."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, method, path, headers, f=None, offset=0, count=0):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {count}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        self.sock.sendall(head.encode())
        if count:
            sent = self.sock.sendfile(f, offset, count)
            if sent != count:
                raise HarnessError(f"{method} {path}: sent {sent} of {count} bytes")
        resp = http.client.HTTPResponse(self.sock, method=method)
        resp.begin()
        return resp.status, resp.read()

    def close(self):
        self.sock.close()



# ---------------------------------------------------------------- cores

# The server and its peer share one core, the load runs on the other, so that
# a figure compares two servers on equal footing and the load generator does
# not steal from either. BENCH_PIN=0 turns pinning off (a one-core machine).
SERVER_CORE, LOAD_CORE = 0, 1
PIN = os.environ.get("BENCH_PIN", "1") not in ("", "0") and (os.cpu_count() or 1) >= 2


def on_server_core(cmd):
    return (["taskset", "-c", str(SERVER_CORE)] + cmd) if PIN else cmd


def on_load_core(cmd):
    return (["taskset", "-c", str(LOAD_CORE)] + cmd) if PIN else cmd


def run(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise HarnessError(f"{' '.join(cmd[:3])}...: exit {out.returncode}: {out.stderr.strip()[-2000:]}")
    return out.stdout
