#!/usr/bin/env python3
"""The timeline on a large seeded library, in a real browser: forty years of
records with one month holding 50,000. The first screen of thumbnails, a
jump to the oldest month, a thousand rows of wheel scrolling with the
number of elements in the page watched, and the browser's long-task
observer throughout.

GALLERY_RECORDS sets the library's size (default 150000, so that `make
test` stays quick); `make test-gallery-million` runs it on a million with
GALLERY_STRICT=1, which also holds the figures to their limits (first
screen under 1 s, no task over 50 ms). Without it the figures are printed
but not held: test machines are shared and timing there is noise."""

import json
import os
import random
import sqlite3
import subprocess
import time
import unittest

from selenium.webdriver.common.by import By

import browser
import harness
from browser import wait

RECORDS = int(os.environ.get("GALLERY_RECORDS", "150000"))
STRICT = os.environ.get("GALLERY_STRICT") == "1"
BIG_MONTH = (2011, 6)
BIG = 50000
FIRST_YEAR, LAST_YEAR = 1986, 2025

# Installed before the page's own scripts: long tasks, and the moment the
# first screen of thumbnails is drawn (every tile on screen has its image).
PROBE = """
window.__long = [];
new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push([e.startTime, e.duration]); })
  .observe({type: 'longtask', buffered: true});
(function watch() {
  const tiles = [...document.querySelectorAll('.tile')].filter((t) => {
    const r = t.getBoundingClientRect();
    return r.bottom > 0 && r.top < innerHeight;
  });
  if (tiles.length && tiles.every((t) => t.querySelector('img.ready'))) {
    window.__firstScreen = performance.now();
    return;
  }
  requestAnimationFrame(watch);
})();
"""


def restart(s):
    s.proc.kill()
    s.proc.wait()
    s.proc = subprocess.Popen([harness.BINARY, os.path.join(s.dir, "config.yaml")], cwd=s.dir,
                              stdout=subprocess.DEVNULL, stderr=s.log)
    for _ in range(3000):
        try:
            if harness.request(s.port, "GET", "/health").status == 200:
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise RuntimeError("server did not come back:\n" + s.stderr())


def seed(s, n):
    """n records of one device: BIG in BIG_MONTH, the rest spread over every
    other month from FIRST_YEAR to LAST_YEAR. Their thumbnails are twelve
    real ones, registered through the API."""
    token = s.login()
    device = s.do("POST", "/api/v1/devices", json.dumps({"id": "camera", "name": "Camera", "platform": "test"}),
                  token=token).json()["data"]["id"]
    links = []
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=240x240:rate=1",
                    "-vf", "hue=h=t*30", "-frames:v", "12", os.path.join(s.dir, "sample-%02d.jpg")], check=True)
    for k in range(12):
        with open(os.path.join(s.dir, f"sample-{k + 1:02d}.jpg"), "rb") as f:
            jpeg = f.read()
        body, ctype = harness.multipart({"external_id": f"sample-{k}", "device_id": device, "media_type": "photo",
                                         "filename": f"sample-{k}.jpg",
                                         "captured_at": "2000-01-01T00:00:00+08:00"}, {"thumbnail": ("t.jpg", jpeg, "image/jpeg")})
        media_id = s.do("POST", "/api/v1/media", body, {"Content-Type": ctype}, token=token).json()["data"]["media_id"]
        links.append(s.do("GET", f"/api/v1/media/{media_id}", token=token).json()["data"]["thumbnail_path"])
    s.proc.kill()
    s.proc.wait()
    db = sqlite3.connect(os.path.join(s.dir, "kestrum.db"))
    # Rows go in in capture order with a large cache: the listing indexes
    # and the tally triggers then append instead of seeking at random.
    db.execute("PRAGMA cache_size=-400000")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("DELETE FROM media")
    # The summary's tallies are kept by triggers, row by row; without them
    # the server fills them in one pass at its next start, as it does for a
    # library that predates them.
    for kind, name in db.execute("SELECT type, name FROM sqlite_master WHERE name LIKE 'media_tally%' "
                                 "AND type IN ('trigger', 'table') ORDER BY type = 'table'").fetchall():
        db.execute(f"DROP {kind.upper()} {name}")
    months = [(y, m) for y in range(FIRST_YEAR, LAST_YEAR + 1) for m in range(1, 13)]
    rest = n - BIG
    rng = random.Random(20240501)

    def rows():
        i = 0
        for k, (y, m) in enumerate(months):
            if (y, m) == BIG_MONTH:
                count = BIG
            else:
                others = len(months) - 1
                slot = k if (y, m) < BIG_MONTH else k - 1
                count = rest // others + (1 if slot < rest % others else 0)
            seconds = sorted(rng.randrange(28 * 86400) for _ in range(count))
            for sec in seconds:
                d, hh, mm, ss = 1 + sec // 86400, sec // 3600 % 24, sec // 60 % 60, sec % 60
                video = i % 7 == 0
                name = f"{'MOV' if video else 'IMG'}_{y}{m:02d}_{i:07d}.{'MOV' if video else 'JPG'}"
                yield (f"m{i:08d}", device, f"x{i}", "video" if video else "photo", name, "",
                       links[i % 12], "", 1000 + i, 4032, 3024, 12.0 if video else 0.0,
                       "", "", "", "", "{}", f"{y:04d}-{m:02d}-{d:02d} {hh:02d}:{mm:02d}:{ss:02d}+08:00", y, m, d,
                       1 if i % 50 == 0 else 0, 0, 1, 0)
                i += 1
    db.executemany(
        "INSERT INTO media (id, device_id, external_id, media_type, filename, mime_type, thumbnail_path, "
        "original_path, file_size, width, height, duration, province, city, country, address, exif_data, "
        "captured_at, year, month, day, is_liked, is_trashed, has_thumbnail, has_original) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows())
    db.commit()
    db.close()
    restart(s)


class Scale(unittest.TestCase):
    def setUp(self):
        self.s = harness.Server()
        t0 = time.monotonic()
        seed(self.s, RECORDS)
        print(f"seeded {RECORDS} records in {time.monotonic() - t0:.1f} s", flush=True)
        self.d = browser.start(1280, 900)

    def tearDown(self):
        if self._outcome.result.failures or self._outcome.result.errors:
            browser.screenshot(self.d, "scale-failure.png")
            for e in self.d.get_log("browser"):
                print(e)
        self.d.quit()
        self.s.stop()

    def test_a_large_library(self):
        d, s = self.d, self.s
        figures = {"records": RECORDS}
        d.get(f"http://127.0.0.1:{s.port}/app/icon.svg")
        r = s.do("POST", "/api/v1/auth/login", json.dumps({"username": "alice", "password": "alice-pw"})).json()["data"]
        d.execute_script("localStorage.setItem('kestrum.session', JSON.stringify(arguments[0]))",
                         {"access": r["access_token"], "refresh": r["refresh_token"], "user": r["user"]})
        d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE})
        d.get(f"http://127.0.0.1:{s.port}/")
        first = wait(lambda: d.execute_script("return window.__firstScreen"), timeout=60, message="the first screen")
        figures["first_screen_ms"] = round(first)
        figures["cold_load_long_tasks_ms"] = [round(x[1]) for x in d.execute_script("return window.__long")]
        # Again with the files in the browser's cache, as a person who comes
        # back sees it; the figures below are taken from this page on.
        d.get(f"http://127.0.0.1:{s.port}/")
        first = wait(lambda: d.execute_script("return window.__firstScreen"), timeout=60, message="the first screen")
        figures["warm_first_screen_ms"] = round(first)
        marks = [("load", 0)]

        def mark(name):
            marks.append((name, d.execute_script("return performance.now()")))
        browser.screenshot(d, "scale-timeline.png")

        mark("first screen shown")
        # Nothing in the page is anywhere near as tall as the library.
        tallest = d.execute_script("return Math.max(...[...document.querySelectorAll('*')].map((e) => e.scrollHeight))")
        figures["tallest_element_px"] = tallest
        self.assertLessEqual(tallest, 4_000_000)
        total = d.execute_script("return document.querySelector('.summary').textContent")
        self.assertIn(f"{RECORDS:,}", total)

        def counts():
            return d.execute_script("return [document.getElementsByTagName('*').length, "
                                    "document.querySelectorAll('.tile').length]")

        mark("checks")
        # The oldest month, one click away in the month list.
        year = wait(lambda: [b for b in d.find_elements(By.CSS_SELECTOR, ".rail-year")
                             if b.text.startswith(str(FIRST_YEAR))], message="the oldest year")[0]
        d.execute_script("arguments[0].scrollIntoView()", year)
        year.click()
        wait(lambda: d.execute_script("""
            const heads = [...document.querySelectorAll('.month-h span')].map((h) => h.textContent);
            return heads.some((h) => h.includes('%d'));""" % FIRST_YEAR), message="the oldest year's heading")
        months = wait(lambda: [b for b in d.find_elements(By.CSS_SELECTOR, ".rail li.open .rail-month")], message="months")
        months[-1].click()  # January, the oldest month of all
        oldest = f"{FIRST_YEAR}01"

        def oldest_drawn():
            return d.execute_script("""
                const on = [...document.querySelectorAll('.tile')].filter((t) => {
                  const r = t.getBoundingClientRect(); return r.bottom > 120 && r.top < innerHeight; });
                return on.length > 0 && on.every((t) => t.querySelector('img.ready') && t.getAttribute('aria-label').includes('_%s_'));
            """ % oldest)
        wait(oldest_drawn, timeout=30, message="the oldest month's thumbnails")
        browser.screenshot(d, "scale-oldest.png")

        mark("jump to the oldest month")
        # A thousand rows of wheel scrolling through the big month.
        big = [b for b in d.find_elements(By.CSS_SELECTOR, ".rail-year") if b.text.startswith(str(BIG_MONTH[0]))][0]
        d.execute_script("arguments[0].scrollIntoView()", big)
        big.click()
        wait(lambda: d.find_elements(By.CSS_SELECTOR, ".rail li.open .rail-month"))
        june = [b for b in d.find_elements(By.CSS_SELECTOR, ".rail li.open .rail-month") if b.text.startswith("Jun")][0]
        june.click()
        tile = d.execute_script("return document.querySelector('.tile').getBoundingClientRect().width")
        rows, step = 1000, 600
        most = [0, 0]
        for k in range(int(rows * tile / step)):
            d.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mouseWheel", "x": 500, "y": 500, "deltaX": 0,
                                                           "deltaY": step})
            if k % 10 == 0:
                most = [max(a, b) for a, b in zip(most, counts())]
        time.sleep(0.5)
        most = [max(a, b) for a, b in zip(most, counts())]
        figures["max_elements"], figures["max_tiles"] = most
        print("figures so far: " + json.dumps(figures), flush=True)
        self.assertLess(most[0], 1500)
        self.assertLess(most[1], 800)
        wait(lambda: d.execute_script("""
            const on = [...document.querySelectorAll('.tile')].filter((t) => {
              const r = t.getBoundingClientRect(); return r.bottom > 120 && r.top < innerHeight; });
            return on.length > 0 && on.every((t) => t.querySelector('img.ready'));"""), timeout=30,
             message="thumbnails after scrolling")
        where = d.execute_script("return document.querySelector('.rail-month.current').textContent")
        self.assertTrue(where.startswith("Jun"), where)
        browser.screenshot(d, "scale-scrolled.png")
        mark("a thousand rows of scrolling")

        # Long tasks per phase (a phase runs from the previous mark to its own).
        longs = d.execute_script("return window.__long")
        figures["long_tasks"] = len(longs)
        figures["longest_task_ms"] = round(max((x[1] for x in longs), default=0))
        phases = {}
        for (_, start), (name, end) in zip(marks, marks[1:] + [("after", 1e12)]):
            inside = [x[1] for x in longs if start <= x[0] < end]
            phases[name] = [len(inside), round(max(inside, default=0))]
        figures["long_tasks_by_phase"] = phases
        print("figures: " + json.dumps(figures), flush=True)
        if STRICT:
            self.assertLess(figures["first_screen_ms"], 1000, figures)
            self.assertLessEqual(max(figures["cold_load_long_tasks_ms"] + [figures["longest_task_ms"]]), 50, figures)


if __name__ == "__main__":
    harness.main(globals())
