#!/usr/bin/env python3
"""What counting costs: the same library served by two release servers, one
with metrics_listen set and one without, and the two request kinds the
request path is tuned for (a 22 KB thumbnail GET with its token check, and a
small JSON record GET), each measured with wrk side by side, alternating
which server goes first, over several rounds. Prints the medians and the
ratio on/off (the goal: at least 0.98). Then, where valgrind is installed,
the same two requests counted in instructions: each server runs once under
callgrind, and the instructions of BENCH_CG_REQUESTS requests of each kind
(all threads) are divided by the count; unlike wall-clock figures these do
not move with the load of a shared machine.

    BENCH_BUILD     build directory with kestrum (default build-release)
    BENCH_SECONDS   length of one wrk run (default 3)
    BENCH_ROUNDS    rounds (default 5)
    BENCH_CG_REQUESTS  requests per kind under callgrind (default 300)
    BENCH_SMOKE=1   one short round, no callgrind: checks the script
The exit status reports a broken harness, never a missed goal."""

import glob
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BENCH_BUILD", "build-release"))
SMOKE = os.environ.get("BENCH_SMOKE") == "1"
SECONDS = 1 if SMOKE else int(os.environ.get("BENCH_SECONDS", "3"))
ROUNDS = 1 if SMOKE else int(os.environ.get("BENCH_ROUNDS", "5"))
CONNS = 64
CG_REQUESTS = int(os.environ.get("BENCH_CG_REQUESTS", "300"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.read()


def start(work, name, extra, wrap=()):
    port = free_port()
    conf = os.path.join(work, name + ".yaml")
    with open(conf, "w") as f:
        f.write(f"""listen: "127.0.0.1"
port: {port}
storage_root: "{work}/storage"
upload_tmp_dir: "{work}/upload_tmp_{name}"
db_file: "{work}/kestrum.db"
jwt_secret: "bench-secret"
users:
  - username: bench
    password: bench-pw
{extra}""")
    log = open(os.path.join(work, name + ".log"), "w")
    proc = subprocess.Popen([*wrap, os.path.join(BUILD, "kestrum"), conf], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=log)
    for _ in range(600):
        try:
            call(port, "GET", "/health")
            return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    raise SystemExit(f"{name} server did not start; see {log.name}")


def wrk(url, token):
    cmd = ["wrk", "-t", "2", "-c", str(CONNS), "-d", f"{SECONDS}s", "-H", f"Authorization: Bearer {token}", url]
    text = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in text:
        raise SystemExit(f"non-2xx answers from {url}:\n{text}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))


def instructions(work, name, extra, paths, token):
    """Instructions per request of each path, for one server under callgrind."""
    out = os.path.join(work, f"callgrind.{name}")
    proc, port = start(work, "cg-" + name, extra, ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"])
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

        def get(path):
            conn.request("GET", path, headers={"Authorization": "Bearer " + token})
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                raise SystemExit(f"{path}: HTTP {r.status} under callgrind")

        result = {}
        for label, path in paths.items():
            get(path)  # warm: first-use costs are not what is measured
            subprocess.run(["callgrind_control", "-z", str(proc.pid)], capture_output=True, check=True)
            for _ in range(CG_REQUESTS):
                get(path)
            before = set(glob.glob(out + "*"))
            subprocess.run(["callgrind_control", "-d", str(proc.pid)], capture_output=True, check=True)
            dump = sorted(set(glob.glob(out + "*")) - before)[-1]
            with open(dump) as f:
                total = next(int(line.split()[1]) for line in f if line.startswith("summary:"))
            result[label] = total / CG_REQUESTS
        return result
    finally:
        proc.kill()
        proc.wait()


def main():
    if not shutil.which("wrk"):
        raise SystemExit("wrk is missing (scripts/install-bench-deps.sh)")
    work = tempfile.mkdtemp(prefix="kestrum-metrics-bench-")
    procs = []
    try:
        # The library: one device and one record whose thumbnail is a real
        # 22 KB-ish JPEG, made by the off server, then read by both.
        off, off_port = start(work, "off", "")
        procs.append(off)
        on, on_port = start(work, "on", f'metrics_listen: "127.0.0.1:{free_port()}"\n')
        procs.append(on)
        token = json.loads(call(off_port, "POST", "/api/v1/auth/login",
                                json.dumps({"username": "bench", "password": "bench-pw"}).encode()))["data"]["access_token"]
        auth = {"Authorization": "Bearer " + token}
        device = json.loads(call(off_port, "POST", "/api/v1/devices",
                                 json.dumps({"name": "bench", "platform": "linux"}).encode(),
                                 {**auth, "Content-Type": "application/json"}))["data"]["id"]
        jpeg = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=400x300", "-frames:v",
                               "1", "-q:v", "2", "-f", "image2pipe", "-c:v", "mjpeg", "-"],
                              capture_output=True, check=True).stdout
        boundary = uuid.uuid4().hex
        fields = {"device_id": device, "external_id": "bench-1", "filename": "IMG_1.JPG", "media_type": "photo",
                  "captured_at": "2024-05-01T10:00:00+02:00"}
        body = b"".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
                        for k, v in fields.items())
        body += (f'--{boundary}\r\nContent-Disposition: form-data; name="thumbnail"; filename="t.jpg"\r\n'
                 f"Content-Type: image/jpeg\r\n\r\n").encode() + jpeg + f"\r\n--{boundary}--\r\n".encode()
        media_id = json.loads(call(off_port, "POST", "/api/v1/media", body,
                                   {**auth, "Content-Type": "multipart/form-data; boundary=" + boundary}))["data"]["media_id"]
        record = json.loads(call(off_port, "GET", f"/api/v1/media/{media_id}", None, auth))["data"]
        paths = {"thumbnail GET": record["thumbnail_path"], "small JSON GET (one record)": f"/api/v1/media/{media_id}"}

        print(f"metrics overhead: {ROUNDS} rounds of {SECONDS} s, c={CONNS}, thumbnail {len(jpeg)} bytes; "
              "the machine is shared, so single runs are noisy: read the medians", flush=True)
        rows = []
        for label, path in paths.items():
            ons, offs = [], []
            for rnd in range(ROUNDS):
                order = [(on_port, ons), (off_port, offs)] if rnd % 2 == 0 else [(off_port, offs), (on_port, ons)]
                for port, into in order:
                    into.append(wrk(f"http://127.0.0.1:{port}{path}", token))
            a, b = statistics.median(ons), statistics.median(offs)
            rows.append((label, a, b, a / b))
        print(f"{'figure':32} {'metrics on':>12} {'off':>12} {'ratio':>7} {'goal':>7}")
        for label, a, b, r in rows:
            print(f"{label:32} {a:10.0f}/s {b:10.0f}/s {r:7.3f} {'>= 0.98':>7} {'met' if r >= 0.98 else 'missed'}")

        if SMOKE or not shutil.which("valgrind"):
            return
        for p in procs:
            p.kill()
            p.wait()
        procs.clear()
        off_ir = instructions(work, "off", "", paths, token)
        on_ir = instructions(work, "on", f'metrics_listen: "127.0.0.1:{free_port()}"\n', paths, token)
        print(f"instructions per request under callgrind ({CG_REQUESTS} requests of each kind, all threads):")
        print(f"{'figure':32} {'metrics on':>12} {'off':>12} {'off/on':>7}")
        for label in paths:
            print(f"{label:32} {on_ir[label]:12.0f} {off_ir[label]:12.0f} {off_ir[label] / on_ir[label]:7.4f}")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
