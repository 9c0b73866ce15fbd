"""The peers each figure is measured beside: the same SQL in the sqlite3
shell, nginx on a loopback port, prefix and configuration of its own, and dd
on the same disk."""

import os
import re
import statistics
import subprocess
import time

from common import SQL_REPS, HarnessError, free_port, on_server_core, request, run, tail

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


# ---------------------------------------------------------------- nginx

def start_nginx(bench, health_body, devices_body):
    """nginx on the server core with one worker: the storage tree under
    /files/, a WebDAV PUT under /put/, and the very bytes our /health and
    device list answer (from memory and from a file)."""
    d = os.path.join(bench.work, "nginx")
    for sub in ("put", "tmp", "put_tmp"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    bench.nginx_port = free_port()
    user = ""
    if os.geteuid() == 0:
        # Workers drop to nobody: they must be able to reach the files.
        user = "user nobody nogroup;"
        for path in (bench.work, d, os.path.join(d, "put"), os.path.join(d, "put_tmp")):
            os.chmod(path, 0o777 if "put" in path else 0o755)
    with open(os.path.join(d, "devices.json"), "wb") as f:
        f.write(devices_body)
    os.chmod(os.path.join(d, "devices.json"), 0o644)
    conf = os.path.join(d, "nginx.conf")
    health = health_body.decode().replace("'", "\\'")
    with open(conf, "w") as f:
        f.write(f"""
{user}
worker_processes 1;
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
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
    listen 127.0.0.1:{bench.nginx_port} backlog=4096;
    location /files/ {{ alias {bench.storage}/; }}
    location = /health {{ default_type "application/json; charset=utf-8"; return 200 '{health}'; }}
    location = /api/v1/devices {{ default_type "application/json; charset=utf-8"; alias {d}/devices.json; }}
    location /put/ {{
      root {d};
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }}
  }}
}}
""")
    bench.nginx_put_dir = os.path.join(d, "put")
    bench.nginx = subprocess.Popen(on_server_core(["nginx", "-p", d, "-c", conf, "-e", f"{d}/error.log"]),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL)
    for _ in range(500):
        if bench.nginx.poll() is not None:
            raise HarnessError("nginx did not start: " + bench.nginx.stderr.read().decode())
        try:
            status, _ = request(bench.nginx_port, "GET", bench.thumb_links[0])
            if status == 200:
                return
            raise HarnessError(f"nginx answers HTTP {status} for a thumbnail: {tail(d + '/error.log')}")
        except OSError:
            time.sleep(0.01)
    raise HarnessError("nginx did not start listening")

def dd_seconds(source, out):
    """dd of the source to a new file with one fsync at the end, the disk's
    own pace for the ingest."""
    t0 = time.monotonic()
    run(["dd", f"if={source}", f"of={out}", "bs=10M", "conv=fsync", "status=none"])
    elapsed = time.monotonic() - t0
    os.unlink(out)
    return elapsed
