"""The load: wrk runs on the load core and gives throughput and latency."""

import os
import re
import subprocess

from common import SECONDS, HarnessError, on_load_core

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
# Raw: the escapes are Lua's.
WRK_REGISTER_LUA = r"""
local f = assert(io.open(os.getenv("BENCH_THUMB"), "rb"))
local thumb = f:read("*a")
f:close()
local run = os.getenv("BENCH_RUN")
local salt = 0
for i = 1, #run do salt = (salt * 131 + run:byte(i)) % 4294967296 end
local counter = 1
function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end
local n = 0
local b = "kestrumbenchboundary"
-- Headers given to wrk.format replace wrk's own (the token): add to those.
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. b
local function field(name, value)
  return "--" .. b .. "\r\nContent-Disposition: form-data; name=\"" .. name .. "\"\r\n\r\n" .. value .. "\r\n"
end
function request()
  n = n + 1
  local month = n % 12 + 1
  -- A record's id is made of the first 8 characters of its external id and
  -- its capture second: those lead with a number of the run, thread and
  -- counter, as a phone's own ids differ there, so that ids do not clash.
  local lead = string.format("%08x", (salt + tid * 1000003 + n) % 4294967296)
  local body = field("device_id", "alice-phone") .. field("external_id", lead .. "-reg-" .. run .. "-" .. tid .. "-" .. n)
    .. field("media_type", n % 5 == 0 and "video" or "photo") .. field("filename", "IMG_" .. n .. ".HEIC")
    .. field("mime_type", "image/heic") .. field("captured_at", string.format("2023-%02d-14T10:00:00+08:00", month))
    .. field("latitude", "31.2") .. field("longitude", "121.4") .. field("city", "Kyoto") .. field("country", "Japan")
    .. field("address", (n % 50) .. " Main St") .. field("width", "4032") .. field("height", "3024")
    .. "--" .. b .. "\r\nContent-Disposition: form-data; name=\"thumbnail\"; filename=\"t.jpg\"\r\n"
    .. "Content-Type: image/jpeg\r\n\r\n" .. thumb .. "\r\n--" .. b .. "--\r\n"
  return wrk.format("POST", nil, nil, body)
end
"""

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}


def wrk_seconds(latency, conns):
    """A run long enough for a few waves of conns requests that each take
    latency seconds alone, shared by the cores; at least BENCH_SECONDS."""
    waves = latency * conns * 4 / (os.cpu_count() or 1)
    return int(min(30, max(SECONDS, waves + 1)))


def wrk(url, conns, seconds, headers=(), lua=None, env=None):
    """Runs wrk on the load core; returns {'rps', 'p50_ms', 'p99_ms', 'requests'}.
    Failed requests raise."""
    threads = 1 if conns < 2 else 2
    cmd = on_load_core(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency", "--timeout", "60s"])
    for h in headers:
        cmd += ["-H", h]
    if lua:
        cmd += ["-s", lua]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, env={**os.environ, **(env or {})})
    text = out.stdout + out.stderr
    if out.returncode != 0:
        raise HarnessError(f"wrk failed ({out.returncode}): {text}")
    # A script that does not load leaves wrk sending plain GETs of the url.
    if lua and (os.path.basename(lua) + ":") in out.stderr:
        raise HarnessError(f"wrk script {lua} failed: {out.stderr.strip()}")
    m = re.search(r"(\d+) requests in", text)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p50 = re.search(r"^\s*50%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    if not (m and rps and p50 and p99):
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
            "p99_ms": float(p99.group(1)) * UNITS[p99.group(2)], "requests": int(m.group(1))}


