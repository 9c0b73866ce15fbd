#!/usr/bin/env python3
"""Side-by-side benchmark of the release server against the machine's limits.

    python3 bench/run.py            (make bench builds first, then runs this)

Seeds a library with bench/seed (plus thumbnail files with bench/seed_files),
starts the release binary on it with a temporary config on a free loopback
port, measures each figure beside its peer in the same run (rounds
alternate which side goes first; every figure is the median of its rounds)
and prints one table: figure | Kestrum | peer | ratio | goal | met.

Peers: the same SQL in the sqlite3 command-line shell (.timer on) for the
listing, the summary and the sync check; an nginx on its own loopback port,
prefix and temporary config for thumbnails, the original and a WebDAV PUT;
dd for the disk.

Environment (all optional):
    BENCH_RECORDS   records to seed (default 100000; 1000000 for the full run)
    BENCH_ROUNDS    rounds per figure (default 3)
    BENCH_SECONDS   length of one wrk run in seconds (default 3)
    BENCH_FILE_MB   size of the original in MiB (default 1024)
    BENCH_THUMBS    thumbnail files put on disk (default 2000)
    BENCH_SYNC_IDS  ids in one sync check (default 32000)
    BENCH_SMOKE=1   tiny library, one round, small files: checks the harness
    BENCH_BUILD     build directory holding kestrum, seed and seed_files
                    (default build-release)
    BENCH_DIR       an empty directory for the temporary library (default: a
                    new directory under /tmp, removed at the end)
    BENCH_KEEP=1    keep that directory
    BENCH_LIBRARY   a library seeded before by bench/seed (a million records
                    take minutes to seed): copied instead of seeding; give
                    BENCH_RECORDS its size for the labels

Exits non-zero when the harness itself breaks (a tool is missing, the server
does not start, a request fails or answers wrongly). Timings and ratios never
decide the exit status.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.client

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


# ---------------------------------------------------------------- wrk

WRK_PATHS_LUA = """
local paths = {}
for line in io.lines(os.getenv("BENCH_PATHS")) do paths[#paths + 1] = line end
local i = 0
function setup(thread)
  thread:set("start", math.random(1, #paths))
end
function init(args)
  i = tonumber(start) or 0
end
function request()
  i = i + 1
  if i > #paths then i = 1 end
  return wrk.format(nil, paths[i])
end
"""

WRK_POST_LUA = """
local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
"""

# Registration of new records: each request files a record of its own
# (thread number and counter in the external id) with the bench thumbnail.
WRK_REGISTER_LUA = """
local f = assert(io.open(os.getenv("BENCH_THUMB"), "rb"))
local thumb = f:read("*a")
f:close()
local run = os.getenv("BENCH_RUN")
local counter = 1
function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end
local n = 0
local b = "kestrumbenchboundary"
local function field(name, value)
  return "--" .. b .. "\r\nContent-Disposition: form-data; name=\"" .. name .. "\"\r\n\r\n" .. value .. "\r\n"
end
function request()
  n = n + 1
  local month = n % 12 + 1
  local body = field("device_id", "alice-phone") .. field("external_id", "reg-" .. run .. "-" .. tid .. "-" .. n)
    .. field("media_type", n % 5 == 0 and "video" or "photo") .. field("filename", "IMG_" .. n .. ".HEIC")
    .. field("mime_type", "image/heic") .. field("captured_at", string.format("2023-%02d-14T10:00:00+08:00", month))
    .. field("latitude", "31.2") .. field("longitude", "121.4") .. field("city", "Kyoto") .. field("country", "Japan")
    .. field("address", (n % 50) .. " Main St") .. field("width", "4032") .. field("height", "3024")
    .. "--" .. b .. "\r\nContent-Disposition: form-data; name=\"thumbnail\"; filename=\"t.jpg\"\r\n"
    .. "Content-Type: image/jpeg\r\n\r\n" .. thumb .. "\r\n--" .. b .. "--\r\n"
  return wrk.format("POST", nil, {["Content-Type"] = "multipart/form-data; boundary=" .. b}, body)
end
"""

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}


def wrk_seconds(latency, conns):
    """A run long enough for a few waves of conns requests that each take
    latency seconds alone, shared by the cores; at least BENCH_SECONDS."""
    waves = latency * conns * 4 / (os.cpu_count() or 1)
    return int(min(30, max(SECONDS, waves + 1)))


def wrk(url, conns, seconds, headers=(), lua=None, env=None):
    """Runs wrk; returns {'rps', 'p50_ms', 'requests'}. Failed requests raise."""
    threads = 1 if conns < 2 else 2
    cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency", "--timeout", "60s"]
    for h in headers:
        cmd += ["-H", h]
    if lua:
        cmd += ["-s", lua]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, **(env or {})})
    text = out.stdout + out.stderr
    if out.returncode != 0:
        raise HarnessError(f"wrk failed ({out.returncode}): {text}")
    m = re.search(r"(\d+) requests in", text)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p50 = re.search(r"^\s*50%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    if not (m and rps and p50):
        raise HarnessError(f"cannot read wrk output: {text}")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if bad:
        raise HarnessError(f"{url}: {bad.group(1)} non-2xx answers under load")
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if errors and any(int(x) for x in errors.groups()[:3]):
        raise HarnessError(f"{url}: socket errors under load: {errors.group(0)}")
    if int(m.group(1)) == 0:
        raise HarnessError(f"{url}: no request completed")
    return {"rps": float(rps.group(1)), "p50_ms": float(p50.group(1)) * UNITS[p50.group(2)],
            "requests": int(m.group(1))}


# ---------------------------------------------------------------- sqlite3 CLI

RUN_TIME = re.compile(r"Run Time: real ([\d.]+) user ([\d.]+) sys ([\d.]+)")
PARAM = re.compile(r":([a-z]+)\b")


def literal(v):
    return str(v) if isinstance(v, int) else "'" + str(v).replace("'", "''") + "'"


def bind(sql, params):
    """The statement with its :name parameters written in as literals."""
    return PARAM.sub(lambda m: literal(params[m.group(1)]), sql)


def cli_script(statements, reps, quiet=True, pragmas=()):
    lines = [".output /dev/null", ".timer on"] if quiet else [".mode list"]
    # The connection set-up of the server's pool, so both read alike.
    lines += [p.rstrip(";") + ";" for p in pragmas]
    if quiet:
        lines.append(".timer on")
    for _ in range(reps):
        lines += [s.strip().rstrip(";") + ";" for s in statements]
    return "\n".join(lines) + "\n"


def sqlite_cli(db, script):
    out = subprocess.run(["sqlite3", "-bail", db], input=script, capture_output=True, text=True)
    if out.returncode != 0 or out.stderr.strip():
        raise HarnessError(f"sqlite3: {out.stderr.strip()[:500] or out.returncode}")
    return out.stdout


def sql_times(db, statements, reps=None, pragmas=()):
    """Median milliseconds of running the statements one after another.

    The shell prints real time in whole milliseconds only, so a statement's
    time is the larger of real and user+sys (microseconds; the shell is one
    thread and the file is in the page cache, so the two agree above 1 ms)."""
    reps = reps or SQL_REPS
    out = sqlite_cli(db, cli_script(statements, reps, pragmas=pragmas))
    times = [max(float(r), float(u) + float(s)) * 1e3 for r, u, s in RUN_TIME.findall(out)]
    times = times[len(times) - reps * len(statements):] if len(times) >= reps * len(statements) else []
    if not times:
        raise HarnessError("sqlite3 printed fewer timings than it ran statements")
    per_rep = [sum(times[i:i + len(statements)]) for i in range(0, len(times), len(statements))]
    return statistics.median(per_rep)


def sql_rows(db, statement):
    out = sqlite_cli(db, cli_script([statement], 1, quiet=False))
    return [line.split("|") for line in out.splitlines() if line]


MEDIA_SELECT = (
    "SELECT m.id, m.device_id, d.name, d.platform, m.external_id, m.media_type, m.filename, "
    "m.mime_type, m.thumbnail_path, m.original_path, m.file_size, m.width, m.height, m.duration, "
    "m.latitude, m.longitude, m.province, m.city, m.country, m.address, m.exif_data, "
    "m.captured_at, m.year, m.month, m.day, m.is_liked, m.is_trashed, m.has_thumbnail, "
    "m.has_original, m.created_at FROM media m JOIN devices d ON m.device_id = d.id")


# As the design writes them: one join, one count, one sorted page.
WRITTEN_LIST_SQL = [
    "SELECT COUNT(*) FROM media m JOIN devices d ON m.device_id = d.id "
    "WHERE d.user_id = :uid AND m.is_trashed = :tr",
    MEDIA_SELECT + " WHERE d.user_id = :uid AND m.is_trashed = :tr "
    "ORDER BY m.captured_at DESC LIMIT :lim OFFSET :off",
]

WRITTEN_FROM = " FROM media m JOIN devices d ON m.device_id = d.id WHERE d.user_id = :uid AND m.is_trashed = 0"
WRITTEN_META_GROUPS = {
    "dates": ["SELECT m.year, m.month, COUNT(*)" + WRITTEN_FROM
              + " GROUP BY m.year, m.month ORDER BY m.year DESC, m.month DESC"],
    "cities": ["SELECT COALESCE(m.country,''), COALESCE(m.city,''), COUNT(*)" + WRITTEN_FROM
               + " AND m.city != '' AND m.city IS NOT NULL GROUP BY m.country, m.city ORDER BY COUNT(*) DESC"],
    "addresses": ["SELECT COALESCE(m.city,''), COALESCE(m.address,''), COUNT(*)" + WRITTEN_FROM
                  + " AND m.address != '' AND m.address IS NOT NULL GROUP BY m.city, m.address "
                  "ORDER BY m.city, COUNT(*) DESC"],
    "counts": ["SELECT COUNT(*)" + WRITTEN_FROM + " AND m.latitude IS NOT NULL",
               "SELECT COUNT(*) FROM media m JOIN devices d ON m.device_id = d.id "
               "WHERE d.user_id = :uid AND m.is_trashed = 0",
               "SELECT COUNT(*) FROM media m JOIN devices d ON m.device_id = d.id "
               "WHERE d.user_id = :uid AND m.is_trashed = 0 AND m.is_liked = 1",
               "SELECT COUNT(*) FROM media m JOIN devices d ON m.device_id = d.id "
               "WHERE d.user_id = :uid AND m.is_trashed = 1"],
    "types": ["SELECT COUNT(*)" + WRITTEN_FROM + f" AND m.media_type = '{k}'"
              for k in ("photo", "video", "live_photo")],
    "devices": ["SELECT m.device_id, COUNT(*)" + WRITTEN_FROM + " GROUP BY m.device_id"],
}


# The rows of the store-at-scale table, each beside the design's own
# statements run raw: a filtered listing (device and year) and a
# year-filtered summary, as the design writes them.
WRITTEN_DEVICE_YEAR_SQL = [
    "SELECT COUNT(*) FROM media m JOIN devices d ON m.device_id = d.id "
    "WHERE d.user_id = :uid AND m.device_id = :dev AND m.year = :yr AND m.is_trashed = 0",
    MEDIA_SELECT + " WHERE d.user_id = :uid AND m.device_id = :dev AND m.year = :yr "
    "AND m.is_trashed = 0 ORDER BY m.captured_at DESC LIMIT :lim OFFSET 0",
]


def written_meta_groups(year=0):
    """The summary's six groups as written, with an optional year filter
    (it narrows the cities, the addresses and the location count)."""
    full = WRITTEN_FROM + (f" AND m.year = {int(year)}" if year > 0 else "")
    return {
        "dates": WRITTEN_META_GROUPS["dates"],
        "cities": ["SELECT COALESCE(m.country,''), COALESCE(m.city,''), COUNT(*)" + full
                   + " AND m.city != '' AND m.city IS NOT NULL GROUP BY m.country, m.city ORDER BY COUNT(*) DESC"],
        "addresses": ["SELECT COALESCE(m.city,''), COALESCE(m.address,''), COUNT(*)" + full
                      + " AND m.address != '' AND m.address IS NOT NULL GROUP BY m.city, m.address "
                      "ORDER BY m.city, COUNT(*) DESC"],
        "counts": ["SELECT COUNT(*)" + full + " AND m.latitude IS NOT NULL"]
                  + WRITTEN_META_GROUPS["counts"][1:],
        "types": WRITTEN_META_GROUPS["types"],
        "devices": WRITTEN_META_GROUPS["devices"],
    }


# ---------------------------------------------------------------- results

class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, peer, ratio, goal, met):
        self.rows.append((figure, ours, peer, ratio, goal, met))

    def print(self, title):
        head = ("figure", "Kestrum", "peer", "ratio", "goal", "met")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        print(title)
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))
        sys.stdout.flush()


def med(values):
    return statistics.median(values)


def ms(v):
    return f"{v:.2f} ms" if v < 100 else f"{v:.0f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def verdict(ok):
    return "yes" if ok else "NO"


def alternate(rnd, ours, peer):
    """Runs both sides of one round; even rounds start with ours."""
    if rnd % 2 == 0:
        a = ours()
        b = peer()
    else:
        b = peer()
        a = ours()
    return a, b


# ---------------------------------------------------------------- the run

class Bench:
    def __init__(self, work):
        self.work = work
        self.db = os.path.join(work, "kestrum.db")
        self.storage = os.path.join(work, "storage")
        self.upload_tmp = os.path.join(work, "upload_tmp")
        self.server = None
        self.nginx = None
        self.port = None
        self.table = Table()
        self.notes = []

    # -- set-up

    def binary(self, name):
        path = os.path.join(BUILD, name)
        if not os.access(path, os.X_OK):
            raise HarnessError(f"{path} is missing: build it first (make bench)")
        return path

    def seed(self):
        t0 = time.monotonic()
        if LIBRARY:
            # A library seeded before (with BENCH_RECORDS records), copied so
            # that the run changes nothing in it.
            shutil.copyfile(LIBRARY, self.db)
            log(f"copied the library {LIBRARY} in {time.monotonic() - t0:.1f} s")
        else:
            run([self.binary("seed"), self.db, str(RECORDS)])
            log(f"seeded {RECORDS} records in {time.monotonic() - t0:.1f} s")
        jpeg = os.path.join(self.work, "thumb.jpg")
        # A real JPEG of about 20 KB: a 640x480 test picture.
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480",
             "-frames:v", "1", "-q:v", "4", jpeg])
        self.thumb_size = os.path.getsize(jpeg)
        self.links = os.path.join(self.work, "thumbs.txt")
        run([self.binary("seed_files"), self.db, self.storage, self.upload_tmp, jpeg, "alice",
             str(THUMBS), self.links])
        with open(self.links) as f:
            self.thumb_links = [line.strip() for line in f if line.strip()]

        self.source = os.path.join(self.work, "original.bin")
        with open(self.source, "wb") as f:
            block = os.urandom(16 * MIB)
            for i in range(FILE_MB // 16):
                f.write(block[i % 7:] + block[:i % 7])
            f.write(os.urandom((FILE_MB % 16) * MIB))
        self.file_size = os.path.getsize(self.source)

        rows = sql_rows(self.db, "SELECT username, id FROM users")
        self.uid = dict(rows)["alice"]

    def write_config(self, port, users, name="config.yaml"):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(f"listen: 127.0.0.1\nport: {port}\nstorage_root: {self.storage}\n"
                    f"upload_tmp_dir: {self.upload_tmp}\ndb_file: {self.db}\n"
                    f"jwt_secret: bench-secret-{os.urandom(16).hex()}\n"
                    f"max_chunk_size: {CHUNK}\nusers:\n")
            for u in users:
                f.write(f"  - username: {u}\n    password: {USERS[u]}\n")
        return path

    def start_server(self, users, name="server", env=None):
        port = free_port()
        config = self.write_config(port, users, name + ".yaml")
        self.server_log = os.path.join(self.work, name + ".log")
        with open(self.server_log, "wb") as logf:
            t0 = time.monotonic()
            proc = subprocess.Popen([self.binary("kestrum"), config], cwd=self.work, stdout=logf,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env={**os.environ, **(env or {})})
        self.server = proc
        try:
            wait_health(port, proc)
        except HarnessError as e:
            raise HarnessError(f"{e}\n--- server log ---\n{tail(self.server_log)}")
        return proc, port, time.monotonic() - t0

    def start_nginx(self):
        d = os.path.join(self.work, "nginx")
        for sub in ("put", "tmp", "put_tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        self.nginx_port = free_port()
        user = ""
        if os.geteuid() == 0:
            # Workers drop to nobody: they must be able to reach the files.
            user = "user nobody nogroup;"
            for path in (self.work, d, os.path.join(d, "put"), os.path.join(d, "put_tmp")):
                os.chmod(path, 0o777 if "put" in path else 0o755)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
{user}
worker_processes auto;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  types {{ image/jpeg jpg; }}
  default_type application/octet-stream;
  client_body_temp_path {d}/put_tmp;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  server {{
    listen 127.0.0.1:{self.nginx_port};
    location /files/ {{ alias {self.storage}/; }}
    location /put/ {{
      root {d};
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }}
  }}
}}
""")
        self.nginx_put_dir = os.path.join(d, "put")
        self.nginx = subprocess.Popen(["nginx", "-p", d, "-c", conf, "-e", f"{d}/error.log"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL)
        for _ in range(500):
            if self.nginx.poll() is not None:
                raise HarnessError("nginx did not start: " + self.nginx.stderr.read().decode())
            try:
                status, _ = request(self.nginx_port, "GET", self.thumb_links[0])
                if status == 200:
                    return
                raise HarnessError(f"nginx answers HTTP {status} for a thumbnail: {tail(d + '/error.log')}")
            except OSError:
                time.sleep(0.01)
        raise HarnessError("nginx did not start listening")

    # -- figures

    def capture(self):
        """Learns the statements the store runs for each request shape.

        A second server, started only for this with bench/sqltrace.so
        preloaded, answers each request a few times; the statements of the
        last answer become the peer, run raw in the sqlite3 shell. The time
        the traced server spent inside SQLite is kept for the notes."""
        trace = os.path.join(self.work, "sql.trace")
        preload = os.path.join(BUILD, "sqltrace.so")
        if not os.path.exists(preload):
            raise HarnessError(f"{preload} is missing: build it first (make bench)")
        env = {"LD_PRELOAD": preload, "KESTRUM_SQLTRACE": trace}
        proc, port, _ = self.start_server(["alice"], "capture", env)
        try:
            token = api(port, "POST", "/api/v1/auth/login", None,
                        {"username": "alice", "password": USERS["alice"]})["access_token"]
            total = api(port, "GET", "/api/v1/media?per_page=1", token)["total"]
            if total < PER_PAGE:
                raise HarnessError(f"the seeded library lists only {total} records")
            pages = (total + PER_PAGE - 1) // PER_PAGE
            self.deep = min(1000, max(2, pages // 2))

            device = "alice-phone"
            have = [r[0] for r in sql_rows(self.db, "SELECT external_id FROM media WHERE device_id = "
                                           f"'{device}' ORDER BY rowid LIMIT {SYNC_IDS // 2}")]
            ids = have + [f"missing-{i}" for i in range(SYNC_IDS - len(have))]
            self.sync_body = os.path.join(self.work, "sync.json")
            with open(self.sync_body, "w") as f:
                json.dump({"device_id": device, "external_ids": ids}, f)
            self.sync_ids, self.sync_missing = len(ids), SYNC_IDS - len(have)

            shapes = {
                "page 1": ("GET", f"/api/v1/media?page=1&per_page={PER_PAGE}", None),
                "deep": ("GET", f"/api/v1/media?page={self.deep}&per_page={PER_PAGE}", None),
                "meta": ("GET", "/api/v1/media/meta", None),
                "sync": ("POST", "/api/v1/sync/check", {"device_id": device, "external_ids": ids}),
            }
            self.statements, self.inside = {}, {}
            for name, (method, path, body) in shapes.items():
                inside = []
                for _ in range(3):
                    before = os.path.getsize(trace) if os.path.exists(trace) else 0
                    api(port, method, path, token, body)
                    with open(trace, errors="replace") as f:
                        f.seek(before)
                        lines = [line.rstrip("\n").split("\t", 2) for line in f]
                    reads = [(int(tid), int(ns), sql) for tid, ns, sql in lines
                             if sql.lstrip().upper().startswith(("SELECT", "WITH"))]
                    if not reads:
                        raise HarnessError(f"no statement was traced for {path}")
                    by_thread = {}
                    for tid, ns, sql in reads:
                        by_thread.setdefault(tid, []).append((ns, sql))
                    # Threads run side by side; one thread's statements in turn.
                    inside.append(max(sum(ns for ns, _ in v) for v in by_thread.values()) / 1e6)
                self.statements[name] = [[sql for _, sql in v] for v in by_thread.values()]
                self.inside[name] = med(inside)
            with open(trace, errors="replace") as f:
                self.pragmas = sorted({line.rstrip("\n").split("\t", 2)[2] for line in f
                                       if re.search(r"\tPRAGMA (cache_size|mmap_size|temp_store|"
                                                    r"foreign_keys|cache_spill)", line)})
        finally:
            stop_process(proc)
            self.server = None

    def peer_time(self, name, reps=None):
        """Raw time of a captured request shape: threads side by side, each
        thread's statements one after another; also the slowest thread's index."""
        times = [sql_times(self.db, group, reps, self.pragmas) for group in self.statements[name]]
        slowest = max(range(len(times)), key=times.__getitem__)
        return times[slowest], slowest

    def listing(self):
        auth = ["Authorization: Bearer " + self.token]
        params = {"uid": self.uid, "tr": 0, "lim": PER_PAGE}
        for page, name, label in ((1, "page 1", "page 1"), (self.deep, "deep", f"deep page {self.deep}")):
            path = f"/api/v1/media?page={page}&per_page={PER_PAGE}"
            t0 = time.monotonic()
            got = api(self.port, "GET", path, self.token)
            alone = time.monotonic() - t0
            ids = [m["id"] for m in got["items"]]
            if len(ids) != PER_PAGE:
                raise HarnessError(f"{path} gave {len(ids)} records")
            written = [bind(s, {**params, "off": (page - 1) * PER_PAGE}) for s in WRITTEN_LIST_SQL]
            if [r[0] for r in sql_rows(self.db, written[1])] != ids:
                self.notes.append(f"listing {label}: the written statement orders equal capture times "
                                  "differently from the server (no tie-break in either)")
            url = f"http://127.0.0.1:{self.port}{path}"
            c16, c1, raw, raw_written = [], [], [], []
            for rnd in range(ROUNDS):
                a, b = alternate(rnd, lambda: (wrk(url, 16, wrk_seconds(alone, 16), auth),
                                               wrk(url, 1, wrk_seconds(alone, 1), auth)),
                                 lambda: (self.peer_time(name)[0],
                                          sql_times(self.db, written, pragmas=self.pragmas)))
                c16.append(a[0])
                c1.append(a[1])
                raw.append(b[0])
                raw_written.append(b[1])
            p16, p1 = med([r["p50_ms"] for r in c16]), med([r["p50_ms"] for r in c1])
            rps, peer = med([r["rps"] for r in c16]), med(raw)
            n = f"{RECORDS:,} records"
            self.table.add(f"GET /media {label}, p50 at c=16 ({n})", ms(p16), f"{ms(peer)} same SQL raw",
                           f"{p16 / peer:.2f}x", "<= 1.5x raw", verdict(p16 <= 1.5 * peer))
            self.table.add(f"GET /media {label}, req/s at c=16", f"{rps:,.0f} req/s", "-", "-",
                           ">= 5,000 req/s", verdict(rps >= 5000))
            self.table.add(f"GET /media {label}, p50 at c=1", ms(p1), f"{ms(peer)} same SQL raw",
                           f"{p1 / peer:.2f}x", "(info)", "")
            self.notes.append(f"listing {label}: {sum(map(len, self.statements[name]))} statements; the "
                              f"traced server spends {ms(self.inside[name])} inside SQLite; the written "
                              f"statements (count + sorted page over the join) take {ms(med(raw_written))} raw")

    def summary(self):
        t0 = time.monotonic()
        got = api(self.port, "GET", "/api/v1/media/meta", self.token)
        alone = time.monotonic() - t0
        if not isinstance(got.get("years"), list) or got.get("total", 0) <= 0:
            raise HarnessError(f"/media/meta gave an unexpected summary: {str(got)[:300]}")
        url = f"http://127.0.0.1:{self.port}/api/v1/media/meta"
        auth = ["Authorization: Bearer " + self.token]
        written = [[bind(s, {"uid": self.uid}) for s in g] for g in WRITTEN_META_GROUPS.values()]
        ours, slowest, which, raw_written = [], [], [], []

        def peer():
            t, i = self.peer_time("meta")
            w = max(sql_times(self.db, g, pragmas=self.pragmas) for g in written)
            return t, i, w

        for rnd in range(ROUNDS):
            a, (t, i, w) = alternate(rnd, lambda: wrk(url, 1, wrk_seconds(alone, 1), auth), peer)
            ours.append(a["p50_ms"])
            slowest.append(t)
            which.append(i)
            raw_written.append(w)
        p50, peer_ms = med(ours), med(slowest)
        group = self.statements["meta"][max(set(which), key=which.count)]
        self.table.add(f"GET /media/meta, p50 at c=1 ({RECORDS:,} records)", ms(p50),
                       f"{ms(peer_ms)} slowest group raw", f"{p50 / peer_ms:.2f}x", "<= 1.2x",
                       verdict(p50 <= 1.2 * peer_ms))
        every = [s for g in self.statements["meta"] for s in g]
        self.notes.append(
            f"summary: {len(self.statements['meta'])} threads, {len(every)} statements; slowest group "
            f"starts \"{group[0][:70]}...\"; all in turn take "
            f"{ms(sql_times(self.db, every, max(3, SQL_REPS // 3), self.pragmas))} raw; the traced server's "
            f"slowest thread spends {ms(self.inside['meta'])} inside SQLite; the slowest written group "
            f"takes {ms(med(raw_written))} raw")

    def sync_check(self):
        with open(self.sync_body, "rb") as f:
            got = api(self.port, "POST", "/api/v1/sync/check", self.token, json.loads(f.read()))
        if len(got["need_media"]) != self.sync_missing:
            raise HarnessError(f"sync check: {len(got['need_media'])} needed, expected {self.sync_missing}")
        lua = os.path.join(self.work, "post.lua")
        with open(lua, "w") as f:
            f.write(WRK_POST_LUA)
        url = f"http://127.0.0.1:{self.port}/api/v1/sync/check"
        auth = ["Authorization: Bearer " + self.token]
        ours, raw = [], []
        for rnd in range(ROUNDS):
            a, b = alternate(rnd, lambda: wrk(url, 1, SECONDS, auth, lua, {"BENCH_BODY": self.sync_body}),
                             lambda: self.peer_time("sync", max(3, SQL_REPS // 3))[0])
            ours.append(a["p50_ms"])
            raw.append(b)
        p50, peer = med(ours), med(raw)
        self.table.add(f"POST /sync/check, {self.sync_ids:,} ids, p50 at c=1", ms(p50),
                       f"{ms(peer)} same IN query raw", f"{p50 / peer:.2f}x", "<= 1.5x",
                       verdict(p50 <= 1.5 * peer))
        self.notes.append(f"sync check: the traced server spends {ms(self.inside['sync'])} inside SQLite")

    def store_rows(self):
        """The store at scale: each request of the issue's table beside the
        design's statements run raw in the sqlite3 shell on the same file."""
        auth = ["Authorization: Bearer " + self.token]
        base = f"http://127.0.0.1:{self.port}"
        year, device = 2018, "alice-phone"
        params = {"uid": self.uid, "tr": 0, "lim": PER_PAGE, "dev": device, "yr": year}
        lists = [
            ("GET /api/v1/media?page=1", f"/api/v1/media?page=1&per_page={PER_PAGE}",
             [bind(x, {**params, "off": 0}) for x in WRITTEN_LIST_SQL], 0.2, None),
            (f"GET /api/v1/media?page={self.deep}", f"/api/v1/media?page={self.deep}&per_page={PER_PAGE}",
             [bind(x, {**params, "off": (self.deep - 1) * PER_PAGE}) for x in WRITTEN_LIST_SQL], 0.1, 10.0),
            (f"GET /api/v1/media?device_id=D&year={year}",
             f"/api/v1/media?device_id={device}&year={year}&per_page={PER_PAGE}",
             [bind(x, params) for x in WRITTEN_DEVICE_YEAR_SQL], 0.1, 10.0),
        ]
        for label, path, written, ratio_goal, p50_goal in lists:
            t0 = time.monotonic()
            got = api(self.port, "GET", path, self.token)
            alone = time.monotonic() - t0
            if not got.get("items"):
                raise HarnessError(f"{path} listed nothing")
            c16, raw = [], []
            for rnd in range(ROUNDS):
                a, b = alternate(rnd, lambda: wrk(base + path, 16, wrk_seconds(alone, 16), auth),
                                 lambda: sql_times(self.db, written, pragmas=self.pragmas))
                c16.append(a)
                raw.append(b)
            rps, p50, peer = med([r["rps"] for r in c16]), med([r["p50_ms"] for r in c16]), med(raw)
            rps_goal = 5000 if p50_goal is None else 1000
            ok = rps >= rps_goal and p50 <= ratio_goal * peer and (p50_goal is None or p50 <= p50_goal)
            goal = f">= {rps_goal:,} req/s, p50 <= {ratio_goal}x raw" + \
                (f" and <= {p50_goal:.0f} ms" if p50_goal else "")
            self.table.add(f"store: {label}, c=16 ({RECORDS:,} records)",
                           f"{rps:,.0f} req/s, p50 {ms(p50)}", f"{ms(peer)} written SQL raw",
                           f"{p50 / peer:.3f}x", goal, verdict(ok))
            self.notes.append(f"store {label}: written statements: " + " ; ".join(written)[:400])

        for label, path, y in (("GET /api/v1/media/meta", "/api/v1/media/meta", 0),
                               (f"GET /api/v1/media/meta?year={year}", f"/api/v1/media/meta?year={year}", year)):
            t0 = time.monotonic()
            api(self.port, "GET", path, self.token)
            alone = time.monotonic() - t0
            groups = [[bind(x, params) for x in g] for g in written_meta_groups(y).values()]
            ours, slowest, every = [], [], []
            for rnd in range(ROUNDS):
                a, b = alternate(rnd, lambda: wrk(base + path, 1, wrk_seconds(alone, 1), auth),
                                 lambda: [sql_times(self.db, g, max(3, SQL_REPS // 3), self.pragmas)
                                          for g in groups])
                ours.append(a["p50_ms"])
                slowest.append(max(b))
                every.append(sum(b))
            p50, peer = med(ours), med(slowest)
            ok = p50 <= 50 and (y > 0 or p50 <= 0.2 * peer)
            self.table.add(f"store: {label}, one at a time", ms(p50),
                           f"{ms(peer)} slowest written group raw (all six {ms(med(every))})",
                           f"{p50 / peer:.3f}x", "<= 50 ms" + ("" if y else " and <= 0.2x"), verdict(ok))

        with open(self.sync_body) as f:
            body = json.load(f)
        written = ["SELECT id, external_id, has_thumbnail, has_original FROM media WHERE device_id = "
                   + literal(body["device_id"]) + " AND external_id IN ("
                   + ",".join(literal(i) for i in body["external_ids"]) + ")"]
        lua = os.path.join(self.work, "post.lua")
        with open(lua, "w") as f:
            f.write(WRK_POST_LUA)
        ours, raw = [], []
        for rnd in range(ROUNDS):
            a, b = alternate(rnd, lambda: wrk(base + "/api/v1/sync/check", 1, SECONDS, auth, lua,
                                              {"BENCH_BODY": self.sync_body}),
                             lambda: sql_times(self.db, written, max(3, SQL_REPS // 3), self.pragmas))
            ours.append(a["p50_ms"])
            raw.append(b)
        p50, peer = med(ours), med(raw)
        self.table.add(f"store: POST /api/v1/sync/check, {self.sync_ids:,} external ids", ms(p50),
                       f"{ms(peer)} one IN (...) raw", f"{p50 / peer:.3f}x", "<= 50 ms and <= 0.25x raw",
                       verdict(p50 <= 50 and p50 <= 0.25 * peer))

        size = sum(os.path.getsize(self.db + ext) for ext in ("", "-wal") if os.path.exists(self.db + ext))
        self.table.add(f"store: database file after seeding ({RECORDS:,} records)", f"{size / 1e6:,.1f} MB",
                       "-", "-", "(report; growth <= 25%)", "")

        # Registration (new records, each with its thumbnail), the write the
        # maintained counts and indexes cost: reported for the ratio between
        # two builds' runs.
        lua = os.path.join(self.work, "register.lua")
        with open(lua, "w") as f:
            f.write(WRK_REGISTER_LUA)
        rates = []
        for rnd in range(ROUNDS):
            r = wrk(base + "/api/v1/media", 4, SECONDS, auth, lua,
                    {"BENCH_THUMB": os.path.join(self.work, "thumb.jpg"), "BENCH_RUN": str(rnd)})
            rates.append(r["rps"])
        self.table.add("store: POST /api/v1/media (registration, new records, thumbnail), c=4",
                       f"{med(rates):,.0f} req/s", "-", "-", "(report; >= 0.9x the build before)", "")

    def thumbnails(self):
        paths = os.path.join(self.work, "paths.txt")
        with open(paths, "w") as f:
            f.write("\n".join(self.thumb_links) + "\n")
        lua = os.path.join(self.work, "paths.lua")
        with open(lua, "w") as f:
            f.write(WRK_PATHS_LUA)
        status, body = request(self.port, "GET", self.thumb_links[0],
                               headers={"Authorization": "Bearer " + self.token})
        if status != 200 or len(body) != self.thumb_size:
            raise HarnessError(f"thumbnail GET: HTTP {status}, {len(body)} bytes")
        status, _ = request(self.port, "GET", self.thumb_links[0])
        if status != 401:
            raise HarnessError(f"thumbnail GET without a token: HTTP {status}, expected 401")
        auth = ["Authorization: Bearer " + self.token]
        env = {"BENCH_PATHS": paths}
        ours, peer = [], []
        for rnd in range(ROUNDS):
            a, b = alternate(rnd, lambda: wrk(f"http://127.0.0.1:{self.port}", 64, SECONDS, auth, lua, env),
                             lambda: wrk(f"http://127.0.0.1:{self.nginx_port}", 64, SECONDS, auth, lua, env))
            ours.append(a["rps"])
            peer.append(b["rps"])
        o, p = med(ours), med(peer)
        self.table.add(f"thumbnail GET ({self.thumb_size / 1000:.0f} KB, token checked), c=64 keep-alive",
                       f"{o:,.0f} req/s", f"{p:,.0f} req/s nginx", f"{o / p:.2f}x", ">= 0.8x nginx",
                       verdict(o >= 0.8 * p))

    def ingest_once(self, media_id):
        """Our chunked upload of the source file; returns seconds."""
        total = (self.file_size + CHUNK - 1) // CHUNK
        t0 = time.monotonic()
        upload = api(self.port, "POST", "/api/v1/upload/init", self.token,
                     {"media_id": media_id, "filename": "bench-original.bin",
                      "total_chunks": total, "file_size": self.file_size})["upload_id"]
        queue = list(range(total))
        lock = threading.Lock()
        errors = []

        def worker():
            conn = RawConnection(self.port)
            try:
                with open(self.source, "rb") as f:
                    while True:
                        with lock:
                            if not queue or errors:
                                return
                            i = queue.pop(0)
                        count = min(CHUNK, self.file_size - i * CHUNK)
                        status, raw = conn.send("PUT", f"/api/v1/upload/{upload}/chunk/{i}",
                                                {"Authorization": "Bearer " + self.token,
                                                 "Content-Type": "application/octet-stream"},
                                                f, i * CHUNK, count)
                        if status != 200:
                            raise HarnessError(f"chunk {i}: HTTP {status}: {raw[:200]!r}")
            except Exception as e:  # noqa: BLE001 - reported by the caller
                with lock:
                    errors.append(e)
            finally:
                conn.close()

        threads = [threading.Thread(target=worker) for _ in range(IN_FLIGHT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise HarnessError(f"chunked upload: {errors[0]}")
        done = api(self.port, "POST", f"/api/v1/upload/{upload}/finalize", self.token)
        elapsed = time.monotonic() - t0
        if done.get("size") != self.file_size:
            raise HarnessError(f"finalize reports {done.get('size')} bytes, sent {self.file_size}")
        return elapsed

    def nginx_put_once(self, rnd):
        target = f"/put/bench-{rnd}.bin"
        t0 = time.monotonic()
        conn = RawConnection(self.nginx_port)
        try:
            with open(self.source, "rb") as f:
                status, raw = conn.send("PUT", target, {"Content-Type": "application/octet-stream"},
                                        f, 0, self.file_size)
        finally:
            conn.close()
        elapsed = time.monotonic() - t0
        stored = os.path.join(self.nginx_put_dir, os.path.basename(target))
        if status not in (201, 204) or os.path.getsize(stored) != self.file_size:
            raise HarnessError(f"nginx PUT: HTTP {status}: {raw[:200]!r}")
        os.unlink(stored)
        return elapsed

    def dd_once(self):
        out = os.path.join(self.work, "dd.out")
        t0 = time.monotonic()
        run(["dd", f"if={self.source}", f"of={out}", "bs=10M", "conv=fsync", "status=none"])
        elapsed = time.monotonic() - t0
        os.unlink(out)
        return elapsed

    def ingest(self):
        # A record whose thumbnail is on disk and of full size, so finalize
        # does not render a new one.
        link = next(l for l in self.thumb_links if "/alice-phone/" in l)
        self.media_id = os.path.basename(link)[:-len(".jpg")]
        mb = self.file_size / 1e6
        ours, nginx, dd, peaks = [], [], [], []
        for rnd in range(ROUNDS):
            order = [0, 1, 2][rnd % 3:] + [0, 1, 2][:rnd % 3]
            for which in order:
                if which == 0:
                    with RssSampler(self.server.pid) as s:
                        ours.append(self.ingest_once(self.media_id))
                    peaks.append(s.peak)
                elif which == 1:
                    nginx.append(self.nginx_put_once(rnd))
                else:
                    dd.append(self.dd_once())
        o, n, d = mb / med(ours), mb / med(nginx), mb / med(dd)
        size = f"{self.file_size / MIB:.0f} MiB"
        self.table.add(f"chunked ingest of {size} (10 MiB chunks, {IN_FLIGHT} in flight, with finalize)",
                       f"{o:,.0f} MB/s", f"{n:,.0f} MB/s nginx PUT", f"{o / n:.2f}x", ">= 0.8x nginx",
                       verdict(o >= 0.8 * n))
        self.table.add(f"chunked ingest of {size} vs dd bs=10M conv=fsync, same disk",
                       f"{o:,.0f} MB/s", f"{d:,.0f} MB/s dd", f"{o / d:.2f}x", "(report)", "")
        limit = IN_FLIGHT * CHUNK / 1024 + 30 * 1024
        peak = max(peaks)
        self.table.add("peak RSS during the ingest", mib(peak), "-", "-",
                       f"<= {mib(limit)} ({IN_FLIGHT} x 10 MiB + 30)", verdict(peak <= limit))

    def original(self):
        record = api(self.port, "GET", f"/api/v1/media/{self.media_id}", self.token)
        link = record.get("original_url") or ""
        if not link.startswith("/files/originals/"):
            raise HarnessError(f"the ingested record has no original link: {link!r}")
        path = os.path.join(self.storage, link[len("/files/"):])
        os.chmod(path, 0o644)  # nginx's workers may run as nobody
        auth = "Authorization: Bearer " + self.token

        def fetch(port):
            out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-H", auth, "-w",
                                  "%{http_code} %{size_download} %{time_total}",
                                  f"http://127.0.0.1:{port}{link}"], capture_output=True, text=True)
            parts = out.stdout.split()
            if out.returncode != 0 or len(parts) != 3 or parts[0] != "200" or int(parts[1]) != self.file_size:
                raise HarnessError(f"original GET on port {port}: {out.stdout} {out.stderr}")
            return float(parts[2])

        ours, peer, growth = [], [], []

        def ours_once():
            with RssSampler(self.server.pid) as s:
                t = fetch(self.port)
            growth.append(s.peak - s.first)
            return t

        for rnd in range(ROUNDS):
            a, b = alternate(rnd, ours_once, lambda: fetch(self.nginx_port))
            ours.append(a)
            peer.append(b)
        mb = self.file_size / 1e6
        o, p = mb / med(ours), mb / med(peer)
        self.table.add(f"original GET ({self.file_size / MIB:.0f} MiB), one client", f"{o:,.0f} MB/s",
                       f"{p:,.0f} MB/s nginx", f"{o / p:.2f}x", ">= 0.9x nginx", verdict(o >= 0.9 * p))
        g = max(growth)
        # Flat: a few buffers, whatever the file's size.
        self.table.add("RSS growth during the original GET", mib(g), "-", "-", "flat (< 8 MiB)",
                       verdict(g < 8192))

    def connections(self):
        socks = []
        try:
            for i in range(256):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                link = self.thumb_links[i % len(self.thumb_links)]
                s.sendall(f"GET {link} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {self.token}"
                          "\r\n\r\n".encode())
                socks.append(s)
            for s in socks:
                resp = http.client.HTTPResponse(s, method="GET")
                resp.begin()
                body = resp.read()
                if resp.status != 200 or len(body) != self.thumb_size:
                    raise HarnessError(f"thumbnail GET on connection {len(socks)}: HTTP {resp.status}")
            time.sleep(0.2)
            kib = rss_kib(self.server.pid)
        finally:
            for s in socks:
                s.close()
        self.table.add("RSS with 256 keep-alive connections (fresh server)", mib(kib), "-", "-", "<= 40 MiB",
                       verdict(kib <= 40 * 1024))

    def settled(self):
        time.sleep(0.5)
        kib = rss_kib(self.server.pid)
        after = "the browsing load above" if not hasattr(self, "media_id") else "the ingest and the GETs"
        self.table.add(f"idle RSS after {after}", mib(kib), "-", "-", "(info)", "")

    def startup(self):
        times = []
        for _ in range(ROUNDS if SMOKE else max(3, ROUNDS)):
            proc, _, elapsed = self.start_server(["alice"], "startup")
            times.append(elapsed * 1e3)
            stop_process(proc)
            self.server = None
        self.table.add("start-up to first /health (one user, bcrypt cost 10)", ms(med(times)), "-", "-",
                       "(report)", "")

    def run(self):
        self.seed()
        log("learning the store's statements")
        self.capture()
        self.start_nginx()
        self.server, self.port, _ = self.start_server(["alice", "bob"])
        time.sleep(0.5)
        idle = rss_kib(self.server.pid)
        self.token = api(self.port, "POST", "/api/v1/auth/login", None,
                         {"username": "alice", "password": USERS["alice"]})["access_token"]
        self.table.add("idle RSS after start-up", mib(idle), "-", "-", "<= 10 MiB", verdict(idle <= 10 * 1024))
        # The connections first, on a server that has seen no load yet; what
        # the load leaves behind is reported apart.
        steps = [("connections", self.connections), ("listing", self.listing), ("summary", self.summary),
                 ("sync check", self.sync_check), ("store at scale", self.store_rows),
                 ("thumbnails", self.thumbnails),
                 ("after the browsing load", self.settled), ("ingest", self.ingest),
                 ("original", self.original), ("after everything", self.settled)]
        for name, step in steps:
            log(f"measuring: {name}")
            step()
            if self.server.poll() is not None:
                raise HarnessError(f"server exited during {name}\n{tail(self.server_log)}")
        stop_process(self.server)
        self.server = None
        log("measuring: start-up")
        self.startup()


def run(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise HarnessError(f"{' '.join(cmd[:3])}...: exit {out.returncode}: {out.stderr.strip()[-2000:]}")
    return out.stdout


def main():
    for tool in ("wrk", "nginx", "sqlite3", "curl", "ffmpeg", "dd"):
        if shutil.which(tool) is None:
            log(f"bench: {tool} is missing (bash scripts/install-bench-deps.sh)")
            return 2
    work = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="kestrum-bench-")
    os.makedirs(work, exist_ok=True)
    if os.listdir(work):
        log(f"bench: {work} is not empty; the library is seeded afresh into an empty directory")
        return 2
    keep = os.environ.get("BENCH_KEEP", "") not in ("", "0")
    bench = Bench(work)
    started = time.monotonic()
    status = 0
    try:
        bench.run()
    except HarnessError as e:
        log(f"bench: FAILED: {e}")
        status = 1
    except KeyboardInterrupt:
        status = 130
    finally:
        stop_process(bench.server)
        stop_process(bench.nginx)
        if not keep and status == 0:
            shutil.rmtree(work, ignore_errors=True)
        elif status != 0:
            log(f"bench: the library and logs are kept in {work}")
    if status == 0:
        cores = os.cpu_count()
        bench.table.print(f"\nKestrum benchmark: {RECORDS:,} records, {ROUNDS} round(s), medians; "
                          f"{cores} cores; MB = 10^6 bytes"
                          + (" [smoke run: sizes too small for meaningful figures]" if SMOKE else ""))
        for n in bench.notes:
            print("  note: " + n)
        print(f"  total bench time {time.monotonic() - started:.0f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
