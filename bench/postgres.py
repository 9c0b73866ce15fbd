"""The catalogue on PostgreSQL beside SQLite, and two nodes beside one
(BENCH_DB=postgres).

A PostgreSQL 15 of the bench's own (scripts/pg-test-server.sh with
PG_DURABLE=1: fsync, synchronous_commit and full_page_writes on) receives the
seeded SQLite catalogue through kestrum-migrate; then the rows of the table
are measured against three set-ups, taking turns within every round:

    SQLite     the bench's main server on the SQLite file
    PG         one node with database_url on the PostgreSQL database
    PG x2      two nodes on that database, the same storage_root and
               upload_tmp_dir, the load split evenly over both

PG is set beside SQLite at the table's own concurrency, PG x2 beside PG at
the same total concurrency (at least two connections, so that there is
something to split). Every server and PostgreSQL run on the server core,
the load on the load core, as everywhere in the bench.

Afterwards auto_explain is switched on for a fresh node, each request shape
is asked once, and the plans of its statements that took longer than
BENCH_PG_EXPLAIN_MS (default 20) are written to BUILD/pg-plans.txt."""

import json
import os
import re
import subprocess
import sys
import threading
import time

from common import (BUILD, CHUNK, IN_FLIGHT, PER_PAGE, RECORDS, ROOT, ROUNDS, SECONDS, USERS,
                    HarnessError, RawConnection, api, env_int, free_port, log, on_server_core, stop_process,
                    tail, wait_health)
from load import WRK_PATHS_LUA, WRK_POST_LUA, WRK_REGISTER_LUA, wrk, wrk_seconds
from report import med, ms

SCRIPT = os.path.join(ROOT, "scripts", "pg-test-server.sh")
EXPLAIN_MS = env_int("BENCH_PG_EXPLAIN_MS", 20)
SETUPS = ("sqlite", "pg", "pg2")


def enabled():
    return os.environ.get("BENCH_DB", "").strip().lower() in ("postgres", "postgresql", "pg")


class PgServer:
    """A durable PostgreSQL on the server core, in a directory of its own."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pg")
        self.url = None

    def start(self):
        out = subprocess.run(on_server_core(["bash", SCRIPT, "start", self.dir]), capture_output=True, text=True,
                             env={**os.environ, "PG_DURABLE": "1"})
        if out.returncode != 0:
            raise HarnessError(f"PostgreSQL did not start: {out.stderr.strip()[-1500:]}")
        with open(os.path.join(self.dir, "url")) as f:
            self.url = f.read().strip()
        log(out.stdout.strip())

    def psql(self, sql):
        out = subprocess.run(["/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                              self.url, "-c", sql], capture_output=True, text=True)
        if out.returncode != 0:
            raise HarnessError(f"psql: {out.stderr.strip()[:500]}")
        return out.stdout

    def log_path(self):
        return os.path.join(os.path.realpath(os.path.join(self.dir, "data")), "server.log")

    def stop(self):
        if os.path.isdir(self.dir):
            subprocess.run(["bash", SCRIPT, "stop", self.dir], capture_output=True)


class Node:
    def __init__(self, proc, port, token, log_path):
        self.proc, self.port, self.token, self.log = proc, port, token, log_path


class Postgres:
    def __init__(self, bench):
        self.b = bench
        self.pg = PgServer(bench.work)
        self.secret = "bench-secret-" + os.urandom(16).hex()
        self.nodes = []
        self.rows = []  # (figure, {setup: value}, unit, higher_is_better)

    # -- set-up

    def config(self, name, pool=8):
        b = self.b
        path = os.path.join(b.work, name + ".yaml")
        with open(path, "w") as f:
            f.write(f"listen: 127.0.0.1\nport: {free_port()}\nstorage_root: {b.storage}\n"
                    f"upload_tmp_dir: {b.upload_tmp}\ndb_file: {b.db}\n"
                    f"database_url: \"{self.pg.url}\"\ndatabase_pool: {pool}\n"
                    f"jwt_secret: {self.secret}\ncatalogue_backup_hours: 0\nmax_chunk_size: {CHUNK}\nusers:\n")
            for u in ("alice", "bob"):
                f.write(f"  - username: {u}\n    password: {USERS[u]}\n")
        return path

    def start_node(self, name):
        config = self.config(name)
        with open(config) as f:
            port = int(re.search(r"^port: (\d+)$", f.read(), re.M).group(1))
        log_path = os.path.join(self.b.work, name + ".log")
        with open(log_path, "wb") as logf:
            proc = subprocess.Popen(on_server_core([self.b.binary("kestrum"), config]), cwd=self.b.work,
                                    stdout=logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_health(port, proc)
        except HarnessError as e:
            stop_process(proc)
            raise HarnessError(f"{name}: {e}\n--- its log ---\n{tail(log_path)}")
        token = api(port, "POST", "/api/v1/auth/login", None,
                    {"username": "alice", "password": USERS["alice"]})["access_token"]
        node = Node(proc, port, token, log_path)
        self.nodes.append(node)
        return node

    def migrate(self):
        b = self.b
        config = os.path.join(b.work, "migrate.yaml")
        with open(config, "w") as f:
            f.write(f"storage_root: {b.storage}\nupload_tmp_dir: {b.upload_tmp}\ndb_file: {b.db}\n"
                    f"jwt_secret: {self.secret}\ncatalogue_backup_hours: 0\n")
        t0 = time.monotonic()
        # Its line per table goes to the log as it comes (a million records
        # take minutes).
        out = subprocess.run(on_server_core([b.binary("kestrum-migrate"), config, self.pg.url]),
                             stdout=sys.stderr, stderr=sys.stderr)
        took = time.monotonic() - t0
        if out.returncode != 0:
            raise HarnessError(f"kestrum-migrate: exit {out.returncode} (its output is above)")
        return took

    # -- one measurement against a set of nodes, the load split over them

    def wrk_split(self, nodes, path, conns, seconds, lua=None, env_of=None):
        """wrk against every node at once, conns spread evenly; requests per
        second summed, p50 the request-weighted mean of the nodes' p50s, p99
        the largest."""
        results = [None] * len(nodes)
        errors = []
        share = [conns // len(nodes) + (1 if i < conns % len(nodes) else 0) for i in range(len(nodes))]

        def one(i):
            try:
                n = nodes[i]
                results[i] = wrk(f"http://127.0.0.1:{n.port}{path}", share[i], seconds,
                                 ["Authorization: Bearer " + n.token], lua, env_of(i) if env_of else None)
            except HarnessError as e:
                errors.append(e)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(nodes))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        total = sum(r["requests"] for r in results)
        return {"rps": sum(r["rps"] for r in results),
                "p50_ms": sum(r["p50_ms"] * r["requests"] for r in results) / total,
                "p99_ms": max(r["p99_ms"] for r in results)}

    def upload(self, nodes, media_id):
        """The chunked upload of the bench's source file, chunk workers taking
        turns over the nodes and the finalize at the last; MB/s."""
        b = self.b
        total = (b.file_size + CHUNK - 1) // CHUNK
        first = nodes[0]
        t0 = time.monotonic()
        upload = api(first.port, "POST", "/api/v1/upload/init", first.token,
                     {"media_id": media_id, "filename": "bench-original.bin",
                      "total_chunks": total, "file_size": b.file_size})["upload_id"]
        queue = list(range(total))
        lock = threading.Lock()
        errors = []

        def worker(node):
            conn = RawConnection(node.port)
            try:
                with open(b.source, "rb") as f:
                    while True:
                        with lock:
                            if not queue or errors:
                                return
                            i = queue.pop(0)
                        count = min(CHUNK, b.file_size - i * CHUNK)
                        status, raw = conn.send("PUT", f"/api/v1/upload/{upload}/chunk/{i}",
                                                {"Authorization": "Bearer " + node.token,
                                                 "Content-Type": "application/octet-stream"}, f, i * CHUNK, count)
                        if status != 200:
                            raise HarnessError(f"chunk {i} on port {node.port}: HTTP {status}: {raw[:200]!r}")
            except Exception as e:  # noqa: BLE001 - reported below
                with lock:
                    errors.append(e)
            finally:
                conn.close()

        threads = [threading.Thread(target=worker, args=(nodes[i % len(nodes)],)) for i in range(IN_FLIGHT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise HarnessError(f"chunked upload: {errors[0]}")
        last = nodes[-1]
        done = api(last.port, "POST", f"/api/v1/upload/{upload}/finalize", last.token)
        elapsed = time.monotonic() - t0
        if done.get("size") != b.file_size:
            raise HarnessError(f"finalize reports {done.get('size')} bytes, sent {b.file_size}")
        return b.file_size / 1e6 / elapsed

    # -- the rows

    def measure(self, figure, unit, higher, one, conns_pg, conns_nodes):
        """one(nodes, conns, rnd, tag) -> value. Each round measures SQLite and
        PG at conns_pg, then PG and PG x2 at conns_nodes, in a turning order."""
        sqlite, pg, pg2 = self.sqlite_node, [self.nodes[0]], self.nodes[:2]
        runs = [("sqlite", [sqlite], conns_pg), ("pg", pg, conns_pg)]
        if conns_nodes != conns_pg:
            runs.append(("pg@n", pg, conns_nodes))
        runs.append(("pg2", pg2, conns_nodes))
        got = {name: [] for name, _, _ in runs}
        for rnd in range(ROUNDS):
            k = rnd % len(runs)
            for name, nodes, conns in runs[k:] + runs[:k]:
                got[name].append(one(nodes, conns, rnd, f"{name}-{rnd}"))
        values = {name: med(v) for name, v in got.items()}
        values.setdefault("pg@n", values["pg"])
        self.rows.append((figure, values, unit, higher, conns_pg, conns_nodes))
        log(f"  {figure}: " + ", ".join(f"{k} {v:,.2f}" for k, v in values.items()))

    def rows_all(self, media_id):
        b = self.b
        year, device = 2018, "alice-phone"
        listings = [
            ("GET /media page 1", f"/api/v1/media?page=1&per_page={PER_PAGE}"),
            (f"GET /media deep page {b.deep}", f"/api/v1/media?page={b.deep}&per_page={PER_PAGE}"),
            (f"GET /media device+year {year}", f"/api/v1/media?device_id={device}&year={year}&per_page={PER_PAGE}"),
        ]
        alone = {}

        def timed(path):
            def one(nodes, conns, rnd, tag):
                return self.wrk_split(nodes, path, conns, wrk_seconds(alone[path], conns))["p50_ms"]
            return one

        for label, path in listings:
            t0 = time.monotonic()
            api(self.nodes[0].port, "GET", path, self.nodes[0].token)
            alone[path] = time.monotonic() - t0
            # Every node keeps listing marks of its own: the first deep page a
            # node reads walks the listing (seconds on PostgreSQL), longer
            # than a short wrk run waits, so each node reads it once first.
            for n in self.nodes[1:]:
                api(n.port, "GET", path, n.token)
            self.measure(f"{label}, p50 at c=16", "ms", False, timed(path), 16, 16)
        for label, path in (("GET /media/meta", "/api/v1/media/meta"),
                            (f"GET /media/meta?year={year}", f"/api/v1/media/meta?year={year}")):
            t0 = time.monotonic()
            api(self.nodes[0].port, "GET", path, self.nodes[0].token)
            alone[path] = time.monotonic() - t0
            self.measure(f"{label}, p50 at c=1 (x2: c=2)", "ms", False, timed(path), 1, 2)

        lua = os.path.join(b.work, "post.lua")
        with open(lua, "w") as f:
            f.write(WRK_POST_LUA)
        with open(b.sync_body) as f:
            t0 = time.monotonic()
            need = len(api(self.nodes[0].port, "POST", "/api/v1/sync/check", self.nodes[0].token,
                           json.load(f))["need_media"])
            alone_sync = time.monotonic() - t0
        # Long enough for several requests of every node, however slow the
        # machine is at the moment (wrk counts only the requests it saw end).
        sync_seconds = max(wrk_seconds(alone_sync, 2), int(6 * alone_sync) + 2)
        if need != b.sync_missing:
            raise HarnessError(f"sync check on PostgreSQL: {need} needed, expected {b.sync_missing}")

        def sync(nodes, conns, rnd, tag):
            return self.wrk_split(nodes, "/api/v1/sync/check", conns, sync_seconds, lua,
                                  lambda i: {"BENCH_BODY": b.sync_body})["p50_ms"]
        self.measure(f"POST /sync/check {b.sync_ids:,} ids, p50 at c=1 (x2: c=2)", "ms", False, sync, 1, 2)

        reg = os.path.join(b.work, "register.lua")
        with open(reg, "w") as f:
            f.write(WRK_REGISTER_LUA)

        def register(nodes, conns, rnd, tag):
            return self.wrk_split(nodes, "/api/v1/media", conns, SECONDS, reg,
                                  lambda i: {"BENCH_THUMB": os.path.join(b.work, "thumb.jpg"),
                                             "BENCH_RUN": f"{tag}-{i}"})["rps"]
        self.measure("POST /media registration, req/s at c=4", "req/s", True, register, 4, 4)

        paths = os.path.join(b.work, "paths.txt")
        with open(paths, "w") as f:
            f.write("\n".join(b.thumb_links) + "\n")
        plua = os.path.join(b.work, "paths.lua")
        with open(plua, "w") as f:
            f.write(WRK_PATHS_LUA)

        def thumbs(nodes, conns, rnd, tag):
            return self.wrk_split(nodes, "", conns, SECONDS, plua, lambda i: {"BENCH_PATHS": paths})["rps"]
        self.measure("thumbnail GET (owner checked), req/s at c=64", "req/s", True, thumbs, 64, 64)

        def ingest(nodes, conns, rnd, tag):
            os.sync()
            time.sleep(0.3)
            return self.upload(nodes, media_id)
        self.measure(f"chunked ingest of {b.file_size >> 20} MiB ({IN_FLIGHT} in flight), MB/s", "MB/s", True,
                     ingest, IN_FLIGHT, IN_FLIGHT)

    # -- plans

    def explain(self, media_id):
        """A fresh node whose sessions load auto_explain; each request shape
        once; the plans of slow statements into BUILD/pg-plans.txt."""
        b = self.b
        # Its settings are known only to sessions that loaded it: first the
        # preload, then (from a new session) the settings.
        self.pg.psql("ALTER SYSTEM SET session_preload_libraries = 'auto_explain'")
        self.pg.psql("SELECT pg_reload_conf()")
        self.pg.psql(f"ALTER SYSTEM SET auto_explain.log_min_duration = {EXPLAIN_MS}")
        self.pg.psql("ALTER SYSTEM SET auto_explain.log_analyze = on")
        self.pg.psql("ALTER SYSTEM SET auto_explain.log_buffers = on")
        self.pg.psql("ALTER SYSTEM SET log_min_messages = info")
        self.pg.psql("SELECT pg_reload_conf()")
        logp = self.pg.log_path()
        start = os.path.getsize(logp) if os.path.exists(logp) else 0
        node = self.start_node("pg-explain")
        try:
            with open(b.sync_body) as f:
                sync = json.load(f)
            shapes = [("GET", f"/api/v1/media?page=1&per_page={PER_PAGE}", None),
                      ("GET", f"/api/v1/media?page={b.deep}&per_page={PER_PAGE}", None),
                      ("GET", f"/api/v1/media?device_id=alice-phone&year=2018&per_page={PER_PAGE}", None),
                      ("GET", "/api/v1/media/meta", None), ("GET", "/api/v1/media/meta?year=2018", None),
                      ("POST", "/api/v1/sync/check", sync)]
            for _ in range(2):  # the second pass runs on warm connections and caches
                for method, path, body in shapes:
                    api(node.port, method, path, node.token, body)
        finally:
            stop_process(node.proc)
            self.nodes.remove(node)
            self.pg.psql("ALTER SYSTEM RESET ALL")
            self.pg.psql("SELECT pg_reload_conf()")
        with open(logp, errors="replace") as f:
            f.seek(start)
            text = f.read()
        plans = [p for p in re.split(r"\n(?=\S.*LOG:  duration: )", text) if "duration:" in p and "plan:" in p]
        out = os.path.join(BUILD, "pg-plans.txt")
        with open(out, "w") as f:
            f.write(f"# statements slower than {EXPLAIN_MS} ms on PostgreSQL ({RECORDS:,} records), "
                    "auto_explain with ANALYZE and BUFFERS, two passes\n\n")
            f.write("\n\n".join(plans) + "\n")
        slow = sorted(((float(m.group(1)), m.group(0)) for p in plans
                       for m in [re.search(r"duration: ([\d.]+) ms", p)] if m), reverse=True)
        return out, len(plans), slow[:1]

    # -- the whole step

    def run(self):
        b = self.b
        self.sqlite_node = Node(b.server, b.port, b.token, b.server_log)
        link = next(l for l in b.thumb_links if "/alice-phone/" in l)
        media_id = getattr(b, "media_id", None) or os.path.basename(link)[:-len(".jpg")]
        try:
            self.pg.start()
            took = self.migrate()
            b.notes.append(f"postgres: kestrum-migrate moved the catalogue ({RECORDS:,} records) into a durable "
                           f"PostgreSQL 15 in {took:.1f} s")
            size = self.pg.psql("SELECT pg_database_size(current_database())").strip()
            self.pg.psql("VACUUM ANALYZE")
            self.start_node("pg-node1")
            self.start_node("pg-node2")
            self.rows_all(media_id)
            self.report(int(size))
            try:
                plans, count, slow = self.explain(media_id)
                b.notes.append(f"postgres: {count} statement(s) over {EXPLAIN_MS} ms with their plans in {plans}"
                               + (f"; slowest {slow[0][0]:.1f} ms" if slow else ""))
            except (HarnessError, OSError) as e:
                # The figures stand without the plans.
                b.notes.append(f"postgres: the plans could not be taken: {e}")
        finally:
            for n in self.nodes:
                stop_process(n.proc)
            self.nodes = []
            self.pg.stop()

    def report(self, db_bytes):
        b = self.b
        fmt = lambda v, unit: ms(v) if unit == "ms" else f"{v:,.0f} {unit}"
        for figure, v, unit, higher, cpg, cnodes in self.rows:
            pg_ratio = v["pg"] / v["sqlite"]
            nodes_ratio = v["pg2"] / v["pg@n"]
            if higher:
                goal_pg, ok_pg = ">= 1x SQLite", pg_ratio >= 1
                ok_nodes = nodes_ratio >= 1
            else:
                goal_pg, ok_pg = "<= 2x SQLite", pg_ratio <= 2
                ok_nodes = nodes_ratio <= 1
            b.table.add(f"PG: {figure}", fmt(v["pg"], unit), f"{fmt(v['sqlite'], unit)} SQLite",
                        f"{pg_ratio:.2f}x", goal_pg, "yes" if ok_pg else "NO")
            at = f" at c={cnodes}" if cnodes != cpg else ""
            b.table.add(f"  two PG nodes{at}", fmt(v["pg2"], unit), f"{fmt(v['pg@n'], unit)} one node{at}",
                        f"{nodes_ratio:.2f}x", ">= 1x one node" if higher else "<= 1x one node",
                        "yes" if ok_nodes else "NO")
        b.notes.append(f"postgres: database {db_bytes / 1e6:,.0f} MB after the move; SQLite file "
                       f"{os.path.getsize(b.db) / 1e6:,.0f} MB; every server and PostgreSQL on the server core")
