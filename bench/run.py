#!/usr/bin/env python3
"""Side-by-side benchmark of the release server against the machine's limits.

    python3 bench/run.py            (make bench builds first, then runs this)

Seeds a library (seeding.py), starts the release binary on it with a
temporary config on a free loopback port, measures each figure beside its
peer in the same run (peers.py; rounds alternate which side goes first;
every figure is the median of its rounds) and prints one table (report.py):
figure | Kestrum | peer | ratio | goal | met.

The server and its peer (nginx with one worker) run on core 0, the load
(wrk, curl, the upload client) on core 1 (common.py; BENCH_PIN=0 turns this
off).

Peers: the same SQL in the sqlite3 command-line shell (.timer on) for the
listing, the summary and the sync check; an nginx on its own loopback port,
prefix and temporary config for thumbnails, the original, /health and the
device list (the same bytes), and a WebDAV PUT; dd conv=fsync for the disk.

Environment (all optional):
    BENCH_RECORDS   records to seed (default 100000; 1000000 for the full run)
    BENCH_ROUNDS    rounds per figure (default 3)
    BENCH_SECONDS   length of one wrk run in seconds (default 3)
    BENCH_FILE_MB   size of the original in MiB (default 1024)
    BENCH_THUMBS    thumbnail files put on disk (default 2000)
    BENCH_SYNC_IDS  ids in one sync check (default 32000)
    BENCH_INVENTORY_CHUNKS  staged chunks of the inventory figure (default 10000)
    BENCH_SMOKE=1   tiny library, one round, small files: checks the harness
    BENCH_BUILD     build directory holding kestrum, seed and seed_files
                    (default build-release)
    BENCH_DIR       an empty directory for the temporary library (default: a
                    new directory under /tmp, removed at the end)
    BENCH_KEEP=1    keep that directory
    BENCH_PIN=0     do not pin server and load to cores
    BENCH_STEPS     only the figures whose step names contain one of these
                    comma-separated words (e.g. "ingest,inventory,catalogue");
                    the ingest always runs, later steps use its record
                    "full check" is only measured when named here: it writes
                    a file for every record (minutes at a million)
    BENCH_DB=postgres  also the rows of the table on a PostgreSQL catalogue
                    (a durable PostgreSQL 15 of its own, the library moved
                    there by kestrum-migrate), side by side with SQLite, and
                    two nodes on it beside one (bench/postgres.py); step
                    "postgres"
    BENCH_LIBRARY   a library seeded before by bench/seed (a million records
                    take minutes to seed): copied instead of seeding; give
                    BENCH_RECORDS its size for the labels

Exits non-zero when the harness itself breaks (a tool is missing, the server
does not start, a request fails or answers wrongly). Timings and ratios never
decide the exit status.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import http.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import postgres  # noqa: E402
import seeding  # noqa: E402
from common import (BUILD, CHUNK, IN_FLIGHT, INVENTORY_CHUNKS, MIB, PER_PAGE, RECORDS, ROUNDS, SECONDS, SMOKE, SQL_REPS,  # noqa: E402
                    SYNC_IDS, USERS, HarnessError, RawConnection, RssSampler, api, free_port, log, on_load_core,
                    on_server_core, request, rss_kib, run, stop_process, tail, wait_health)
from load import WRK_PATHS_LUA, WRK_POST_LUA, WRK_REGISTER_LUA, wrk, wrk_seconds  # noqa: E402
from peers import (WRITTEN_DEVICE_YEAR_SQL, WRITTEN_LIST_SQL, WRITTEN_META_GROUPS, bind, dd_seconds,  # noqa: E402
                   literal, sql_rows, sql_times, start_nginx, written_meta_groups)
from report import Table, alternate, med, mib, ms, verdict  # noqa: E402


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
        seeding.seed(self)

    def start_server(self, users, name="server", env=None, backup_hours=0):
        port = free_port()
        config = seeding.write_config(self, port, users, name + ".yaml", backup_hours)
        self.server_config = config
        self.server_log = os.path.join(self.work, name + ".log")
        with open(self.server_log, "wb") as logf:
            t0 = time.monotonic()
            proc = subprocess.Popen(on_server_core([self.binary("kestrum"), config]), cwd=self.work, stdout=logf,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env={**os.environ, **(env or {})})
        self.server = proc
        try:
            wait_health(port, proc)
        except HarnessError as e:
            raise HarnessError(f"{e}\n--- server log ---\n{tail(self.server_log)}")
        return proc, port, time.monotonic() - t0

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
        proc, port, first = self.start_server(["alice"], "capture", env)
        # The first start on a given library upgrades it in place (indexes
        # and counts it lacks are built once); reported beside the ordinary
        # start.
        self.first_start = first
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
        # The store binds its batch as a list the shell cannot replay: the
        # peer is the design's one IN (...) statement over the same ids.
        with open(self.sync_body) as f:
            body = json.load(f)
        written = ["SELECT id, external_id, has_thumbnail, has_original FROM media WHERE device_id = "
                   + literal(body["device_id"]) + " AND external_id IN ("
                   + ",".join(literal(i) for i in body["external_ids"]) + ")"]
        ours, raw = [], []
        for rnd in range(ROUNDS):
            a, b = alternate(rnd, lambda: wrk(url, 1, SECONDS, auth, lua, {"BENCH_BODY": self.sync_body}),
                             lambda: sql_times(self.db, written, max(3, SQL_REPS // 3), self.pragmas))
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
        self.versus_nginx(f"thumbnail GET ({self.thumb_size / 1000:.0f} KB, token checked), c=64 keep-alive",
                          "nginx on the same files", "", 64, auth, lua, env)

    def versus_nginx(self, figure, peer_label, path, conns, auth, lua=None, env=None):
        """Requests per second and p99 of ours and of nginx, side by side."""
        ours, peer = [], []
        for rnd in range(ROUNDS):
            a, b = alternate(rnd, lambda: wrk(f"http://127.0.0.1:{self.port}{path}", conns, SECONDS, auth, lua, env),
                             lambda: wrk(f"http://127.0.0.1:{self.nginx_port}{path}", conns, SECONDS, auth, lua,
                                         env))
            ours.append(a)
            peer.append(b)
        o, p = med([r["rps"] for r in ours]), med([r["rps"] for r in peer])
        o99, p99 = med([r["p99_ms"] for r in ours]), med([r["p99_ms"] for r in peer])
        self.table.add(figure, f"{o:,.0f} req/s", f"{p:,.0f} req/s {peer_label}", f"{o / p:.2f}x",
                       ">= 0.8x nginx", verdict(o >= 0.8 * p))
        self.table.add(f"  same, p99", ms(o99), ms(p99), f"{o99 / p99:.2f}x", "<= 2x nginx",
                       verdict(o99 <= 2 * p99))

    def small_requests(self):
        """/health and the device list at 256 connections, beside nginx
        answering the very same bytes."""
        status, body = request(self.port, "GET", "/health")
        if status != 200:
            raise HarnessError(f"/health: HTTP {status}")
        self.versus_nginx("GET /health, c=256 keep-alive", "nginx, same bytes", "/health", 256, [])
        status, body = request(self.port, "GET", "/api/v1/devices", headers={"Authorization": "Bearer " + self.token})
        if status != 200 or body != self.devices_body:
            raise HarnessError(f"/api/v1/devices: HTTP {status}")
        self.versus_nginx("GET /api/v1/devices, c=256 keep-alive", "nginx, same bytes", "/api/v1/devices", 256,
                          ["Authorization: Bearer " + self.token])

    def source_digests(self):
        """The SHA-256 of every chunk of the source and of the whole file, as a
        client states them (computed once, outside any timing)."""
        if not hasattr(self, "digests"):
            whole, chunks = hashlib.sha256(), []
            with open(self.source, "rb") as f:
                while True:
                    block = f.read(CHUNK)
                    if not block:
                        break
                    whole.update(block)
                    chunks.append("sha-256=:" + base64.b64encode(hashlib.sha256(block).digest()).decode() + ":")
            self.digests = (chunks, whole.hexdigest())
        return self.digests

    def ingest_once(self, media_id, digests=False):
        """Our chunked upload of the source file; returns seconds. With
        digests, every chunk carries its Content-Digest and the finalize the
        file's SHA-256, as a verifying client sends them."""
        total = (self.file_size + CHUNK - 1) // CHUNK
        chunk_digests, file_digest = self.source_digests() if digests else ([], None)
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
                        headers = {"Authorization": "Bearer " + self.token,
                                   "Content-Type": "application/octet-stream"}
                        if digests:
                            headers["Content-Digest"] = chunk_digests[i]
                        status, raw = conn.send("PUT", f"/api/v1/upload/{upload}/chunk/{i}", headers,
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
        done = api(self.port, "POST", f"/api/v1/upload/{upload}/finalize", self.token,
                   {"sha256": file_digest} if digests else None)
        elapsed = time.monotonic() - t0
        if done.get("size") != self.file_size:
            raise HarnessError(f"finalize reports {done.get('size')} bytes, sent {self.file_size}")
        if digests and done.get("sha256") != file_digest:
            raise HarnessError(f"finalize reports digest {done.get('sha256')}, sent {file_digest}")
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
        return dd_seconds(self.source, os.path.join(self.work, "dd.out"))

    def drop_original(self):
        """Removes the original an earlier round stored for the record, so
        that each ingest writes a new file as dd does (replacing a gigabyte
        file frees its blocks within the rename, which dd never pays)."""
        record = api(self.port, "GET", f"/api/v1/media/{self.media_id}", self.token)
        link = record.get("original_url") or ""
        if link.startswith("/files/originals/"):
            try:
                os.unlink(os.path.join(self.storage, link[len("/files/"):]))
            except FileNotFoundError:
                pass

    def ingest(self):
        # A record whose thumbnail is on disk and of full size, so finalize
        # does not render a new one.
        link = next(l for l in self.thumb_links if "/alice-phone/" in l)
        self.media_id = os.path.basename(link)[:-len(".jpg")]
        mb = self.file_size / 1e6
        self.source_digests()
        ours, verified, nginx, dd, peaks = [], [], [], [], []
        # Each timed run starts on a disk with nothing left to write back, and
        # our two runs sit side by side, taking turns to go first: a run that
        # always follows dd's gigabyte pays for what dd left behind (the
        # previous order put the run with digests after dd in every round).
        # Whichever of the two goes second runs right after a gigabyte ingest
        # and measured 20-25 % slower on this disk, so outside the smoke run
        # they get an even number of rounds, at least six: each goes first
        # equally often. Their ratio is a goal.
        rounds = ROUNDS if SMOKE else max(ROUNDS + ROUNDS % 2, 6)
        for rnd in range(rounds):
            order = [2, 1, 0, 3] if rnd % 2 == 0 else [2, 1, 3, 0]
            if rnd >= ROUNDS:
                order = order[2:]
            for which in order:
                if which in (0, 3):
                    self.drop_original()
                os.sync()
                time.sleep(0.5)
                if which == 0:
                    with RssSampler(self.server.pid) as s:
                        ours.append(self.ingest_once(self.media_id))
                    peaks.append(s.peak)
                elif which == 1:
                    nginx.append(self.nginx_put_once(rnd))
                elif which == 2:
                    dd.append(self.dd_once())
                else:
                    verified.append(self.ingest_once(self.media_id, digests=True))
        o, n, d = mb / med(ours), mb / med(nginx), mb / med(dd)
        v = mb / med(verified)
        size = f"{self.file_size / MIB:.0f} MiB"
        self.table.add(f"chunked ingest of {size} (10 MiB chunks, {IN_FLIGHT} in flight, init to finalize)",
                       f"{o:,.0f} MB/s", f"{d:,.0f} MB/s dd conv=fsync", f"{o / d:.2f}x", ">= 0.8x dd",
                       verdict(o >= 0.8 * d))
        self.table.add(f"chunked ingest of {size}, a digest on every chunk and the finalize",
                       f"{v:,.0f} MB/s", f"{o:,.0f} MB/s without digests", f"{v / o:.2f}x",
                       ">= 0.9x without", verdict(v >= 0.9 * o))
        self.table.add(f"chunked ingest of {size} vs one nginx PUT of the file",
                       f"{o:,.0f} MB/s", f"{n:,.0f} MB/s nginx PUT", f"{o / n:.2f}x", "(info)", "")
        peak = max(peaks)
        self.table.add("RSS during the ingest (peak)", mib(peak), "-", "-", "<= 30 MB",
                       verdict(peak * 1024 <= 30e6))

    def inventory(self):
        """The chunk inventory of a session of INVENTORY_CHUNKS staged chunks
        (one byte each), one request at a time."""
        total = INVENTORY_CHUNKS
        upload = api(self.port, "POST", "/api/v1/upload/init", self.token,
                     {"media_id": self.media_id, "filename": "bench-inventory.bin",
                      "total_chunks": total, "file_size": total})["upload_id"]
        queue = list(range(total))
        lock = threading.Lock()
        errors = []

        def worker():
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                while True:
                    with lock:
                        if not queue or errors:
                            return
                        i = queue.pop()
                    conn.request("PUT", f"/api/v1/upload/{upload}/chunk/{i}", body=b"x",
                                 headers={"Authorization": "Bearer " + self.token})
                    resp = conn.getresponse()
                    resp.read()
                    if resp.status != 200:
                        raise HarnessError(f"inventory chunk {i}: HTTP {resp.status}")
            except Exception as e:  # noqa: BLE001 - reported below
                with lock:
                    errors.append(e)
            finally:
                conn.close()

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise HarnessError(f"staging the inventory's chunks: {errors[0]}")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        times = []
        try:
            for _ in range(5 if SMOKE else 30):
                t0 = time.monotonic()
                conn.request("GET", f"/api/v1/upload/{upload}/chunks",
                             headers={"Authorization": "Bearer " + self.token})
                resp = conn.getresponse()
                raw = resp.read()
                times.append((time.monotonic() - t0) * 1e3)
                if resp.status != 200:
                    raise HarnessError(f"chunk inventory: HTTP {resp.status}: {raw[:200]!r}")
        finally:
            conn.close()
        data = json.loads(raw)["data"]
        if len(data["received"]) != total or data["missing"]:
            raise HarnessError(f"chunk inventory lists {len(data['received'])} of {total} chunks")
        self.table.add(f"chunk inventory of {total:,} staged chunks, p50 / max", ms(med(times)),
                       f"max {ms(max(times))}", "-", "< 20 ms", verdict(med(times) < 20))

    def catalogue_copy(self):
        """Listing latency while the server writes its catalogue copy beside
        the photos, against the same server once the copy is done; then the
        time kestrum-check takes over the whole library."""
        main, main_port = self.server, self.port
        proc, port, _ = self.start_server(["alice"], "backup", backup_hours=1)
        copies = os.path.join(self.storage, ".kestrum", "catalogue")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            path = f"/api/v1/media?page=1&per_page={PER_PAGE}"
            token = api(port, "POST", "/api/v1/auth/login", None,
                        {"username": "alice", "password": USERS["alice"]})["access_token"]

            def one():
                t0 = time.monotonic()
                conn.request("GET", path, headers={"Authorization": "Bearer " + token})
                resp = conn.getresponse()
                resp.read()
                if resp.status != 200:
                    raise HarnessError(f"{path}: HTTP {resp.status} during the catalogue copy")
                return (time.monotonic() - t0) * 1e3

            def copied():
                return os.path.isdir(copies) and any(n.endswith(".db") for n in os.listdir(copies))

            during = []
            t0 = time.monotonic()
            while not copied():
                during.append(one())
                if time.monotonic() - t0 > 600:
                    raise HarnessError("the catalogue copy did not finish within 10 minutes")
            took = time.monotonic() - t0
            idle = [one() for _ in range(max(len(during), 50))]
            conn.close()
        finally:
            stop_process(proc)
            self.server, self.port = main, main_port
        size = sum(os.path.getsize(os.path.join(copies, n)) for n in os.listdir(copies))
        if during:
            d, i = med(during), med(idle)
            self.table.add(f"GET /media page 1 at c=1 during the catalogue copy ({len(during)} requests)",
                           ms(d), f"{ms(i)} after it", f"{d / i:.2f}x", "<= 2x idle", verdict(d <= 2 * i))
        self.notes.append(f"catalogue copy: {took:.1f} s from start-up to the copy in place, {size / MIB:.0f} MiB")

        t0 = time.monotonic()
        out = subprocess.run([self.binary("kestrum-check"), self.server_config, "--json"], capture_output=True)
        took = time.monotonic() - t0
        if out.returncode not in (0, 1):
            raise HarnessError(f"kestrum-check: exit {out.returncode}: {out.stderr[-500:]!r}")
        self.table.add(f"kestrum-check of the whole library ({RECORDS:,} records)", f"{took:.1f} s", "-", "-",
                       "< 60 s", verdict(took < 60))
        self.notes.append("kestrum-check: the seeded library has files for only a few records, so the check "
                          "reports every other record's files missing (more output than a real library)")

    def full_check(self):
        """kestrum-check of a library whose every record has its files: a
        one-byte thumbnail and a sparse original of the recorded size, under a
        storage root of its own beside the catalogue (opt-in)."""
        base = os.path.join(self.work, "full-check")
        root, staging = os.path.join(base, "storage"), os.path.join(base, "staging")
        os.makedirs(os.path.join(root, ".kestrum"), exist_ok=True)
        os.makedirs(staging, exist_ok=True)
        volume = dict(sql_rows(self.db, "SELECT key, value FROM settings")).get("volume_id", "")
        with open(os.path.join(root, ".kestrum", "volume"), "w") as f:
            json.dump({"created_at": "2024-01-01T00:00:00Z", "volume_id": volume}, f)
        t0 = time.monotonic()
        run([self.binary("seed_files"), "--all", self.db, root])
        log(f"full check: files written in {time.monotonic() - t0:.1f} s")
        config = os.path.join(base, "check.yaml")
        with open(config, "w") as f:
            f.write(f"storage_root: {root}\nupload_tmp_dir: {staging}\ndb_file: {self.db}\n"
                    f"jwt_secret: bench-secret-{os.urandom(16).hex()}\ncatalogue_backup_hours: 0\n")
        times = []
        for _ in range(2):  # the first run also fills the page cache
            t0, c0 = time.monotonic(), os.times()
            out = subprocess.run([self.binary("kestrum-check"), config, "--json"], capture_output=True)
            c1 = os.times()
            times.append((time.monotonic() - t0, c1.children_user + c1.children_system
                          - c0.children_user - c0.children_system))
            if out.returncode != 0:
                raise HarnessError(f"kestrum-check of the full library: exit {out.returncode}: "
                                   f"{out.stdout[-500:]!r} {out.stderr[-500:]!r}")
        wall, cpu = times[-1]
        self.table.add(f"kestrum-check, every record with its files ({RECORDS:,} records), wall",
                       f"{wall:.1f} s", f"CPU {cpu:.1f} s", "-", "< 60 s", verdict(wall < 60))
        self.notes.append(f"full check: first run {times[0][0]:.1f} s wall, {times[0][1]:.1f} s CPU; "
                          f"load average {os.getloadavg()[0]:.1f} at the end")
        shutil.rmtree(base, ignore_errors=True)

    def original(self):
        record = api(self.port, "GET", f"/api/v1/media/{self.media_id}", self.token)
        link = record.get("original_url") or ""
        if not link.startswith("/files/originals/"):
            raise HarnessError(f"the ingested record has no original link: {link!r}")
        path = os.path.join(self.storage, link[len("/files/"):])
        os.chmod(path, 0o644)  # nginx's workers may run as nobody
        auth = "Authorization: Bearer " + self.token

        def fetch(port):
            out = subprocess.run(on_load_core(["curl", "-sS", "-o", "/dev/null", "-H", auth, "-w",
                                  "%{http_code} %{size_download} %{time_total}",
                                  f"http://127.0.0.1:{port}{link}"]), capture_output=True, text=True)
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
        self.table.add("RSS with 256 keep-alive connections (fresh server)", mib(kib), "-", "-", "<= 40 MB",
                       verdict(kib * 1024 <= 40e6))

    def settled(self):
        time.sleep(0.5)
        kib = rss_kib(self.server.pid)
        after = "the browsing load above" if not hasattr(self, "media_id") else "the ingest and the GETs"
        self.table.add(f"idle RSS after {after}", mib(kib), "-", "-", "(info)", "")

    def postgres(self):
        postgres.Postgres(self).run()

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
        self.server, self.port, _ = self.start_server(["alice", "bob"])
        time.sleep(0.5)
        idle = rss_kib(self.server.pid)
        self.token = api(self.port, "POST", "/api/v1/auth/login", None,
                         {"username": "alice", "password": USERS["alice"]})["access_token"]
        _, health = request(self.port, "GET", "/health")
        _, self.devices_body = request(self.port, "GET", "/api/v1/devices",
                                       headers={"Authorization": "Bearer " + self.token})
        start_nginx(self, health, self.devices_body)
        self.table.add(f"idle RSS after start-up ({RECORDS:,} records)", mib(idle), "-", "-", "<= 10 MB",
                       verdict(idle * 1024 <= 10e6))
        # The connections first, on a server that has seen no load yet; what
        # the load leaves behind is reported apart.
        steps = [("connections", self.connections), ("listing", self.listing), ("summary", self.summary),
                 ("sync check", self.sync_check), ("store at scale", self.store_rows),
                 ("thumbnails", self.thumbnails),
                 ("/health and the device list", self.small_requests),
                 ("after the browsing load", self.settled), ("ingest", self.ingest),
                 ("chunk inventory", self.inventory), ("catalogue copy and check", self.catalogue_copy),
                 ("full check", self.full_check), ("original", self.original), ("postgres", self.postgres),
                 ("after everything", self.settled)]
        only = [w.strip() for w in os.environ.get("BENCH_STEPS", "").split(",") if w.strip()]
        for name, step in steps:
            # What later steps need (the ingested record) is always made.
            if only and not any(w in name for w in only) and name != "ingest":
                continue
            if name in OPT_IN_STEPS and not any(w in name for w in only):
                continue
            if name == "postgres" and not postgres.enabled():
                continue
            log(f"measuring: {name}")
            step()
            if self.server.poll() is not None:
                raise HarnessError(f"server exited during {name}\n{tail(self.server_log)}")
        stop_process(self.server)
        self.server = None
        if not only or any(w in "start-up" for w in only):
            log("measuring: start-up")
            self.startup()
            if os.environ.get("BENCH_LIBRARY"):
                self.table.add("first start-up on the given library (brings its schema up to date)",
                               ms(self.first_start * 1e3), "-", "-", "(report)", "")


# Steps measured only when BENCH_STEPS names them.
OPT_IN_STEPS = ("full check",)


def main():
    for tool in ("wrk", "nginx", "sqlite3", "curl", "ffmpeg", "dd", "taskset"):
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