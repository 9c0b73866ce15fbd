#!/usr/bin/env python3
"""The web gallery in a real browser (Debian's chromium, headless): sign in,
upload a JPEG with an Exif capture time, a PNG and an MP4, find them under
their months, view each (the video plays and seeks), like, trash, restore,
delete for ever, empty the trash, sign out. Screenshots of the timeline, the
viewer and the upload page go to the artifacts folder."""

import fcntl
import json
import os
import re
import struct
import subprocess
import tempfile
import time
import unittest
from datetime import datetime

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import browser
import harness
from browser import one, named, wait


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True)


def with_exif(jpeg, when, offset):
    """jpeg with an Exif block holding DateTimeOriginal and OffsetTimeOriginal."""
    ifd0 = struct.pack(">H", 1) + struct.pack(">HHII", 0x8769, 4, 1, 26) + struct.pack(">I", 0)
    exif = (struct.pack(">H", 2) + struct.pack(">HHII", 0x9003, 2, 20, 56) + struct.pack(">HHII", 0x9011, 2, 7, 76)
            + struct.pack(">I", 0))
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + ifd0 + exif + when.encode() + b"\x00" + offset.encode() + b"\x00"
    app1 = b"\xff\xe1" + struct.pack(">H", len(tiff) + 8) + b"Exif\x00\x00" + tiff
    return jpeg[:2] + app1 + jpeg[2:]


def set_mtime(path, y, m, d):
    t = datetime(y, m, d, 12, 0, 0).timestamp()
    os.utime(path, (t, t))


class Gallery(unittest.TestCase):
    def setUp(self):
        # Short-lived access tokens, so the page must refresh them as it goes.
        self.s = harness.Server("jwt_access_ttl: 30\n")
        self.files = tempfile.mkdtemp(prefix="kestrum-gallery-")
        f = self.files
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x480", "-frames:v", "1", f"{f}/plain.jpg")
        with open(f"{f}/plain.jpg", "rb") as src, open(f"{f}/photo.jpg", "wb") as out:
            out.write(with_exif(src.read(), "2021:07:04 15:30:00", "+02:00"))
        set_mtime(f"{f}/photo.jpg", 2024, 1, 2)  # the Exif time wins
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", f"{f}/pic.png")
        set_mtime(f"{f}/pic.png", 2019, 3, 15)
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
               "-movflags", "+faststart", f"{f}/clip.mp4")
        set_mtime(f"{f}/clip.mp4", 2023, 11, 20)
        self.d = browser.start()
        self.token = self.s.login()

    def tearDown(self):
        failed = self._outcome.result.failures or self._outcome.result.errors
        if failed:
            browser.screenshot(self.d, "gallery-failure.png")
            for e in self.d.get_log("browser"):
                print(e)
            print(self.s.stderr())
        self.d.quit()
        self.s.stop()

    def api(self, method, target):
        r = self.s.do(method, target, token=self.s.login())
        return r.status, (r.json() if r.body else None)

    def media(self, trashed=False):
        _, body = self.api("GET", "/api/v1/media?per_page=100" + ("&trashed=true" if trashed else ""))
        return {m["filename"]: m for m in body["data"]["items"]}

    def tiles(self):
        # The grid replaces tiles as it renders: a tile found a moment ago
        # may be gone when asked for its name, so look again.
        for _ in range(20):
            try:
                return sorted(t.accessible_name for t in self.d.find_elements(By.CSS_SELECTOR, ".tile")
                              if t.is_displayed())
            except StaleElementReferenceException:
                time.sleep(0.05)
        return None

    def wait_tiles(self, names):
        try:
            wait(lambda: self.tiles() == sorted(names), message=f"tiles {names}")
        except AssertionError as e:
            raise AssertionError(f"{e}, have {self.tiles()}") from None

    def nav(self, name):
        one(self.d, "nav a", name).click()

    def open_tile(self, name):
        one(self.d, ".tile", name).click()
        return wait(lambda: self.d.find_element(By.CSS_SELECTOR, ".viewer[role=dialog]"), message="the viewer")

    def viewer_title(self):
        return self.d.find_element(By.CSS_SELECTOR, ".viewer-title strong").text

    def confirm(self, name):
        dialog = wait(lambda: self.d.find_element(By.CSS_SELECTOR, "dialog[open]"), message="a dialog")
        one(self.d, "button", name, root=dialog).click()

    def test_a_person_uploads_browses_and_tidies_up(self):
        d = self.d
        d.get(f"http://127.0.0.1:{self.s.port}/")
        one(d, "input", "Username").send_keys("alice")
        one(d, "input", "Password").send_keys("alice-pw")
        one(d, "button", "Sign in").click()
        one(d, "nav a", "Timeline")
        for name in ("Timeline", "Trash", "Devices", "Upload"):
            self.assertEqual(len(named(d, "nav a", name)), 1, name)
        first_token = d.execute_script("return JSON.parse(localStorage.getItem('kestrum.session')).access")

        # Upload the three files through the file chooser.
        self.nav("Upload")
        chooser = wait(lambda: d.find_element(By.CSS_SELECTOR, "input[type=file]:not([webkitdirectory])"))
        chooser.send_keys("\n".join(f"{self.files}/{n}" for n in ("photo.jpg", "pic.png", "clip.mp4")))
        wait(lambda: len(d.find_elements(By.CSS_SELECTOR, ".file.done")) == 3, timeout=90,
             message="three finished uploads: " + str([e.text for e in d.find_elements(By.CSS_SELECTOR, ".file")]))
        browser.screenshot(d, "gallery-upload.png")
        items = self.media()
        self.assertEqual(sorted(items), ["clip.mp4", "photo.jpg", "pic.png"])
        self.assertEqual(items["photo.jpg"]["captured_at"], "2021-07-04T15:30:00+02:00")
        self.assertEqual((items["pic.png"]["year"], items["pic.png"]["month"]), (2019, 3))
        self.assertEqual((items["clip.mp4"]["year"], items["clip.mp4"]["month"]), (2023, 11))
        self.assertEqual(items["clip.mp4"]["media_type"], "video")
        for name, m in items.items():
            self.assertTrue(m["has_original"], name)
            self.assertEqual(m["file_size"], os.path.getsize(f"{self.files}/{name}"), name)
            with open(f"{self.files}/{name}", "rb") as f:
                r = self.s.do("GET", m["original_path"], token=self.token if False else self.s.login())
                self.assertEqual(r.body, f.read(), name)
        self.assertGreater(items["photo.jpg"]["width"], 0)
        # The same files again: the sync check says the server has them.
        chooser = d.find_element(By.CSS_SELECTOR, "input[type=file]:not([webkitdirectory])")
        chooser.send_keys(f"{self.files}/photo.jpg")
        wait(lambda: "Already on the server" in d.find_elements(By.CSS_SELECTOR, ".file")[-1].text,
             message="the repeated file recognised")
        self.assertEqual(len(self.media()), 3)

        # The timeline: each under its month, newest first.
        self.nav("Timeline")
        self.wait_tiles(["clip.mp4", "photo.jpg", "pic.png"])
        heads = [h.text.split("\n")[0] for h in d.find_elements(By.CSS_SELECTOR, ".month-h")]
        heads = sorted(d.find_elements(By.CSS_SELECTOR, ".month-h"), key=lambda h: h.rect["y"])
        self.assertEqual([h.find_element(By.TAG_NAME, "span").text for h in heads],
                         ["November 2023", "July 2021", "March 2019"])
        for name, head in zip(("clip.mp4", "photo.jpg", "pic.png"), heads):
            tile = one(d, ".tile", name)
            self.assertGreater(tile.rect["y"], head.rect["y"], name)
            later = [h for h in heads if h.rect["y"] > head.rect["y"]]
            if later:
                self.assertLess(tile.rect["y"], later[0].rect["y"], name)
        wait(lambda: all(d.execute_script("return arguments[0].naturalWidth", i) > 0
                         for i in d.find_elements(By.CSS_SELECTOR, ".tile img")), message="thumbnails drawn")
        browser.screenshot(d, "gallery-timeline.png")

        # The viewer: the photo's original, like, arrows.
        self.open_tile("photo.jpg")
        self.assertEqual(self.viewer_title(), "photo.jpg")
        wait(lambda: d.execute_script(
            "const i = document.querySelector('.viewer-stage img[alt=\"photo.jpg\"]'); return i && i.naturalWidth"),
            message="the original drawn")
        for name in ("Like", "Move to trash", "Download", "Close"):
            one(d, ".viewer button", name)
        like = one(d, ".viewer button", "Like")
        self.assertEqual(like.get_attribute("aria-pressed"), "false")
        like.click()
        wait(lambda: like.get_attribute("aria-pressed") == "true", message="Like pressed")
        wait(lambda: self.media()["photo.jpg"]["is_liked"], message="liked on the server")
        browser.screenshot(d, "gallery-viewer.png")
        d.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        wait(lambda: self.viewer_title() == "pic.png", message="the next asset")
        d.switch_to.active_element.send_keys(Keys.ARROW_LEFT)
        d.switch_to.active_element.send_keys(Keys.ARROW_LEFT)
        wait(lambda: self.viewer_title() == "clip.mp4", message="two back")

        # The video plays and seeks by byte ranges.
        video = wait(lambda: d.find_element(By.CSS_SELECTOR, ".viewer-stage video"))
        state = d.execute_async_script("""
            const v = arguments[0], done = arguments[1];
            v.muted = true;
            v.play().then(() => setTimeout(() => {
              const played = v.currentTime;
              v.pause();
              v.addEventListener('seeked', () => done({played, at: v.currentTime, ready: v.readyState}), {once: true});
              v.currentTime = 2.5;
            }, 800)).catch((e) => done({error: String(e)}));""", video)
        self.assertNotIn("error", state, state)
        self.assertGreater(state["played"], 0.1, state)
        self.assertAlmostEqual(state["at"], 2.5, delta=0.1)
        self.assertGreaterEqual(state["ready"], 2, state)
        self.assertRegex(self.s.stderr(), r"206 GET /files/originals/.*clip\.mp4")
        d.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait(lambda: not d.find_elements(By.CSS_SELECTOR, ".viewer"), message="the viewer closed by Escape")

        # Trash, restore, trash again, delete for ever.
        self.open_tile("pic.png")
        one(d, ".viewer button", "Move to trash").click()
        wait(lambda: "pic.png" in self.media(trashed=True), message="pic.png in the trash")
        one(d, ".viewer button", "Close").click()
        self.wait_tiles(["clip.mp4", "photo.jpg"])
        self.nav("Trash")
        self.wait_tiles(["pic.png"])
        for name in ("Empty trash",):
            one(d, "button", name)
        self.open_tile("pic.png")
        one(d, ".viewer button", "Restore").click()
        wait(lambda: not d.find_elements(By.CSS_SELECTOR, ".viewer"), message="the viewer closes on an empty trash")
        self.assertIn("pic.png", self.media())
        self.nav("Timeline")
        self.wait_tiles(["clip.mp4", "photo.jpg", "pic.png"])
        self.open_tile("pic.png")
        one(d, ".viewer button", "Move to trash").click()
        wait(lambda: "pic.png" in self.media(trashed=True), message="pic.png in the trash again")
        d.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.nav("Trash")
        self.open_tile("pic.png")
        pic_id = self.media(trashed=True)["pic.png"]["id"]
        one(d, ".viewer button", "Delete forever").click()
        self.confirm("Delete")
        wait(lambda: self.api("GET", f"/api/v1/media/{pic_id}")[0] == 404, message="pic.png deleted")

        # Empty the trash.
        self.nav("Timeline")
        self.open_tile("clip.mp4")
        one(d, ".viewer button", "Move to trash").click()
        wait(lambda: "clip.mp4" in self.media(trashed=True), message="clip.mp4 in the trash")
        d.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.nav("Trash")
        self.wait_tiles(["clip.mp4"])
        one(d, "button", "Empty trash").click()
        self.confirm("Empty")
        wait(lambda: self.api("GET", "/api/v1/media/meta?trashed=true")[1]["data"]["trashed_count"] == 0,
             message="an empty trash")
        self.wait_tiles([])
        self.assertEqual(sorted(self.media()), ["photo.jpg"])

        # Devices: the browser registered itself once.
        self.nav("Devices")
        wait(lambda: "this browser" in d.find_element(By.CSS_SELECTOR, ".cards").text, message="the browser's device")
        _, devices = self.api("GET", "/api/v1/devices")
        self.assertEqual([x["platform"] for x in devices["data"]], ["web"])

        # The access token was refreshed along the way, and the page still works.
        last_token = d.execute_script("return JSON.parse(localStorage.getItem('kestrum.session')).access")
        self.assertNotEqual(first_token, last_token)

        one(d, "button", "Sign out").click()
        one(d, "button", "Sign in")
        self.assertIsNone(d.execute_script("return localStorage.getItem('kestrum.session')"))
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE" and "favicon" not in e["message"]]
        self.assertEqual([e for e in errors if "Content Security Policy" in e["message"]], [])

    def test_a_gallery_left_open_through_an_outage_stays_signed_in(self):
        d = self.d
        d.get(f"http://127.0.0.1:{self.s.port}/")
        one(d, "input", "Username").send_keys("alice")
        one(d, "input", "Password").send_keys("alice-pw")
        one(d, "button", "Sign in").click()
        one(d, "nav a", "Timeline")
        access = lambda: d.execute_script(
            "const s = localStorage.getItem('kestrum.session'); return s && JSON.parse(s).access")
        first = access()
        # Another process holds the catalogue's log locks through the page's
        # refresh (due every 15 s with 30-second tokens): it is answered 503.
        fd = os.open(os.path.join(self.s.dir, "kestrum.db-shm"), os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX, 8, 120)
            wait(lambda: re.search(r"POST /api/v1/auth/refresh → 503", self.s.stderr()), timeout=40,
                 message="a refresh during the outage")
        finally:
            os.close(fd)
        # Still signed in, and a fresh token once the catalogue is back.
        wait(lambda: access() not in (None, first), timeout=40, message="a refreshed token")
        one(d, "nav a", "Timeline")
        self.assertFalse(named(d, "button", "Sign in"))
        self.assertEqual(d.execute_script("return sessionStorage.getItem('kestrum.expired')"), None)

    def test_a_closed_tab_resumes_from_the_chunk_inventory(self):
        d = self.d
        big = f"{self.files}/long.bin.mp4"
        with open(big, "wb") as f:
            # Three chunks, the last one small: it is stored within a second
            # while each full chunk takes many more on the slow line below,
            # so the tab closes with the upload surely unfinished, however
            # loaded the machine. The browser cannot draw the file; the
            # server keeps it all the same.
            f.write(os.urandom((8 << 20) + (64 << 10)))
        d.get(f"http://127.0.0.1:{self.s.port}/")
        one(d, "input", "Username").send_keys("alice")
        one(d, "input", "Password").send_keys("alice-pw")
        one(d, "button", "Sign in").click()
        self.nav("Upload")
        # A slow line, so the tab can be closed with part of the file sent:
        # the server's own inventory says when a chunk is whole.
        d.set_network_conditions(offline=False, latency=5, download_throughput=50 << 20, upload_throughput=256 << 10)
        wait(lambda: d.find_element(By.CSS_SELECTOR, "input[type=file]:not([webkitdirectory])")).send_keys(big)
        uploads = "return Object.entries(localStorage).filter(([k]) => k.startsWith('kestrum.uploads.'))" \
                  ".map(([, v]) => Object.values(JSON.parse(v)))[0] || []"
        upload_id = wait(lambda: (d.execute_script(uploads) or [{}])[0].get("upload_id"), message="an upload session")

        token = self.s.login()

        def received():
            r = self.s.do("GET", f"/api/v1/upload/{upload_id}/chunks", token=token)
            return {c["index"] for c in r.json()["data"]["received"]}
        before = wait(received, step=0.02, timeout=60, message="a chunk stored")
        d.get("about:blank")  # the tab goes away mid-upload
        d.delete_network_conditions()
        self.assertLess(len(before), 3)
        self.assertFalse(self.media()["long.bin.mp4"]["has_original"])

        d.get(f"http://127.0.0.1:{self.s.port}/#/upload")
        wait(lambda: d.find_element(By.CSS_SELECTOR, "input[type=file]:not([webkitdirectory])")).send_keys(big)
        wait(lambda: d.find_elements(By.CSS_SELECTOR, ".file.done"), timeout=60, message="the resumed upload")
        wait(lambda: re.search(r"200 POST /api/v1/upload/[^/]+/finalize", self.s.stderr()), message="the finalize logged")
        log = self.s.stderr()
        sent = re.findall(r"200 PUT /api/v1/upload/[^/]+/chunk/(\d+)", log)
        for i in before:
            self.assertEqual(sent.count(str(i)), 1, f"chunk {i} was sent again: {sent}")
        self.assertEqual(set(sent), {"0", "1", "2"})
        self.assertRegex(log, r"200 GET /api/v1/upload/[^/]+/chunks")
        self.assertEqual(len(re.findall(r"200 POST /api/v1/upload/init", log)), 1)
        m = self.media()["long.bin.mp4"]
        self.assertTrue(m["has_original"])
        with open(big, "rb") as f:
            self.assertEqual(self.s.do("GET", m["original_path"], token=self.s.login()).body, f.read())


if __name__ == "__main__":
    harness.main(globals())
