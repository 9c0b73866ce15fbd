#!/usr/bin/env python3
"""The metrics listener, scraped with prometheus_client's parser of the text
format: every family is there, and requests and uploads move the counters."""

import base64
import hashlib
import json
import subprocess
import unittest

from prometheus_client.parser import text_string_to_metric_families

import harness


def scrape(port):
    r = harness.request(port, "GET", "/metrics")
    assert r.status == 200, r.status
    assert r.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8", r.header("Content-Type")
    families = {f.name: f for f in text_string_to_metric_families(r.body.decode())}
    return families


def value(families, family, sample=None, **labels):
    f = families[family]
    for s in f.samples:
        if s.name == (sample or family) and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    return 0.0


def small_jpeg():
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=32x24", "-frames:v",
                           "1", "-f", "image2pipe", "-c:v", "mjpeg", "-"], capture_output=True, check=True).stdout


class Metrics(unittest.TestCase):
    def setUp(self):
        self.mport = harness.free_port()
        self.s = harness.Server(f'metrics_listen: "127.0.0.1:{self.mport}"\n')

    def tearDown(self):
        if self._outcome.result.failures or self._outcome.result.errors:
            print(self.s.stderr())
        self.s.stop()

    def test_every_family_with_its_type(self):
        f = scrape(self.mport)
        expect = {
            "kestrum_http_requests": "counter",
            "kestrum_http_request_duration_seconds": "histogram",
            "kestrum_upload_bytes": "counter",
            "kestrum_uploads_finalized": "counter",
            "kestrum_upload_verification_failures": "counter",
            "kestrum_media_records": "gauge",
            "kestrum_db_pool_wait_seconds": "counter",
            "process_resident_memory_bytes": "gauge",
            "process_open_fds": "gauge",
            "process_start_time_seconds": "gauge",
            "kestrum_build_info": "gauge",
        }
        for name, kind in expect.items():
            self.assertIn(name, f)
            self.assertEqual(f[name].type, kind, name)
        self.assertEqual(value(f, "kestrum_build_info", version="1.0.0"), 1)
        self.assertGreater(value(f, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(value(f, "process_open_fds"), 3)
        self.assertGreater(value(f, "process_start_time_seconds"), 1.6e9)
        self.assertEqual(value(f, "kestrum_media_records"), 0)

    def test_requests_move_the_counters_by_route_pattern(self):
        token = self.s.login()
        before = scrape(self.mport)
        req = "kestrum_http_requests"
        for _ in range(3):
            self.assertEqual(self.s.do("GET", "/api/v1/media/no-such-id", token=token).status, 404)
        self.assertEqual(self.s.do("GET", "/api/v1/devices").status, 401)  # the guard's answer counts too
        self.assertEqual(self.s.do("GET", "/not/a/route").status, 404)
        after = scrape(self.mport)

        def moved(**labels):
            return value(after, req, req + "_total", **labels) - value(before, req, req + "_total", **labels)

        self.assertEqual(moved(method="GET", route="/api/v1/media/:id", code="404"), 3)
        self.assertEqual(moved(method="GET", route="/api/v1/devices", code="401"), 1)
        self.assertEqual(moved(method="GET", route="unmatched", code="404"), 1)
        h = "kestrum_http_request_duration_seconds"
        self.assertEqual(value(after, h, h + "_count", route="/api/v1/media/:id")
                         - value(before, h, h + "_count", route="/api/v1/media/:id"), 3)
        raw = [s for fam in after.values() for s in fam.samples if "no-such-id" in json.dumps(s.labels)]
        self.assertEqual(raw, [], "a raw path became a label")

    def test_uploads_and_records_move_their_counters(self):
        token = self.s.login()
        dev = self.s.do("POST", "/api/v1/devices", json.dumps({"name": "phone", "platform": "ios"}), token=token)
        device_id = dev.json()["data"]["id"]
        body, ctype = harness.multipart(
            {"device_id": device_id, "external_id": "ext-1", "filename": "IMG_1.JPG", "media_type": "photo",
             "captured_at": "2024-05-01T10:00:00+08:00"},
            {"thumbnail": ("t.jpg", b"\xff\xd8tiny", "image/jpeg")})
        media = self.s.do("POST", "/api/v1/media", body, {"Content-Type": ctype}, token=token)
        self.assertEqual(media.status, 200, media.body)
        media_id = media.json()["data"]["media_id"]
        original = small_jpeg()
        init = self.s.do("POST", "/api/v1/upload/init", json.dumps(
            {"media_id": media_id, "filename": "IMG_1.JPG", "total_chunks": 1, "file_size": len(original)}),
            token=token)
        upload_id = init.json()["data"]["upload_id"]
        wrong = "sha-256=:" + base64.b64encode(hashlib.sha256(b"other").digest()).decode() + ":"
        self.assertEqual(self.s.do("PUT", f"/api/v1/upload/{upload_id}/chunk/0", original,
                                   {"Content-Digest": wrong}, token=token).status, 400)
        self.assertEqual(self.s.do("PUT", f"/api/v1/upload/{upload_id}/chunk/0", original, token=token).status, 200)
        self.assertEqual(self.s.do("POST", f"/api/v1/upload/{upload_id}/finalize", json.dumps({"sha256": "0" * 64}),
                                   token=token).status, 422)
        self.assertEqual(self.s.do("POST", f"/api/v1/upload/{upload_id}/finalize", token=token).status, 200)

        f = scrape(self.mport)
        self.assertEqual(value(f, "kestrum_upload_bytes", "kestrum_upload_bytes_total"), len(original))
        self.assertEqual(value(f, "kestrum_uploads_finalized", "kestrum_uploads_finalized_total"), 1)
        self.assertEqual(value(f, "kestrum_upload_verification_failures",
                               "kestrum_upload_verification_failures_total"), 2)
        self.assertEqual(value(f, "kestrum_media_records"), 1)
        self.assertEqual(value(f, "kestrum_http_requests", "kestrum_http_requests_total", method="PUT",
                               route="/api/v1/upload/:upload_id/chunk/:chunk_index", code="200"), 1)

    def test_only_get_metrics_is_served_and_only_on_its_own_port(self):
        self.assertEqual(harness.request(self.mport, "GET", "/").status, 404)
        self.assertEqual(harness.request(self.mport, "GET", "/metrics/x").status, 404)
        self.assertEqual(harness.request(self.mport, "POST", "/metrics", b"x").status, 404)
        self.assertEqual(self.s.do("GET", "/metrics").status, 404)


class MetricsOff(unittest.TestCase):
    def test_no_listener_without_the_key(self):
        s = harness.Server()
        try:
            self.assertNotIn("指标", s.stderr())
            self.assertEqual(s.do("GET", "/metrics").status, 404)
        finally:
            s.stop()


if __name__ == "__main__":
    harness.main(globals())
