#!/usr/bin/env python3
"""A whole client session, from sign-in to file serving, with every answer
held against docs/openapi.yaml: the status must be documented for the
operation, a JSON body must validate against the documented schema (Draft
2020-12, as OpenAPI 3.1 uses), and a failure's message must be one of the
documented examples."""

import base64
import hashlib
import json
import os
import subprocess
import unittest

import jsonschema
import yaml

import harness

SPEC_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi.yaml")


def small_jpeg(size):
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=size={size}",
                           "-frames:v", "1", "-f", "image2pipe", "-c:v", "mjpeg", "-"],
                          capture_output=True, check=True).stdout


class ApiDescription:
    def __init__(self):
        with open(SPEC_PATH) as f:
            self.doc = yaml.safe_load(f)
        self.resolver = jsonschema.RefResolver.from_schema(self.doc)
        self.checked = set()

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def check(self, test, method, template, r):
        """Holds response r of `method template` against the description."""
        op = self.doc["paths"][template][method.lower()]
        where = f"{method} {template} -> {r.status}"
        test.assertIn(str(r.status), op["responses"], f"{where}: status not documented")
        resp = self.deref(op["responses"][str(r.status)])
        content = resp.get("content", {})
        ctype = r.header("Content-Type").split(";")[0].strip()
        self.checked.add((method, template, r.status))
        if ctype != "application/json":
            test.assertTrue(ctype in content or "*/*" in content or not content,
                            f"{where}: {ctype} not documented ({list(content)})")
            return
        test.assertIn("application/json", content, f"{where}: JSON answer not documented")
        media = content["application/json"]
        body = r.json()
        validator = jsonschema.Draft202012Validator(media["schema"], resolver=self.resolver)
        errors = sorted(validator.iter_errors(body), key=lambda e: e.path)
        test.assertEqual([], [f"{list(e.path)}: {e.message}" for e in errors], f"{where}: {r.body[:300]!r}")
        if r.status >= 400:
            examples = [self.deref(e)["value"] for e in media.get("examples", {}).values()]
            test.assertIn(body, examples, f"{where}: answer is not among the documented examples")


class Session(unittest.TestCase):
    def setUp(self):
        self.described = ApiDescription()
        self.s = harness.Server()

    def tearDown(self):
        if self._outcome.result.failures or self._outcome.result.errors:
            print(self.s.stderr())
        self.s.stop()

    def call(self, method, template, target=None, body=b"", headers=None, token=None, expect=None):
        r = self.s.do(method, target or template, body, headers, token)
        if expect is not None:
            self.assertEqual(r.status, expect, f"{method} {target or template}: {r.body[:300]!r}")
        self.described.check(self, method, template, r)
        return r

    def test_a_whole_session_matches_the_description(self):
        j = lambda v: json.dumps(v)
        call = self.call
        call("GET", "/health", expect=200)

        # Sign-in and refresh.
        call("POST", "/api/v1/auth/login", body="not json", expect=400)
        call("POST", "/api/v1/auth/login", body=j({"username": "alice", "password": "nope"}), expect=401)
        login = call("POST", "/api/v1/auth/login", body=j({"username": "alice", "password": "alice-pw"}),
                     expect=200).json()["data"]
        token = login["access_token"]
        call("POST", "/api/v1/auth/refresh", body=j({}), expect=400)
        call("POST", "/api/v1/auth/refresh", body=j({"refresh_token": token}), expect=401)
        call("POST", "/api/v1/auth/refresh", body=j({"refresh_token": login["refresh_token"]}), expect=200)

        # The guard.
        call("GET", "/api/v1/devices", expect=401)
        call("GET", "/api/v1/devices", headers={"Authorization": "Bearer x.y.z"}, expect=401)

        # Devices.
        call("POST", "/api/v1/devices", body=j({"name": ""}), token=token, expect=400)
        device = call("POST", "/api/v1/devices", body=j({"name": "phone", "platform": "ios"}), token=token,
                      expect=200).json()["data"]["id"]
        spare = call("POST", "/api/v1/devices", body=j({"id": "spare-1", "name": "old", "platform": "android"}),
                     token=token, expect=200).json()["data"]["id"]
        call("GET", "/api/v1/devices", token=token, expect=200)

        # Sync check and registration.
        call("POST", "/api/v1/sync/check", body=j({"device_id": "nope", "external_ids": ["a"]}), token=token, expect=403)
        call("POST", "/api/v1/sync/check", body=j({"device_id": device}), token=token, expect=400)
        call("POST", "/api/v1/sync/check", body=j({"device_id": device, "external_ids": ["e1", "e2", "e1"]}),
             token=token, expect=200)
        fields = {"device_id": device, "external_id": "e1", "filename": "IMG_1.JPG", "media_type": "photo",
                  "captured_at": "2024-05-01T10:00:00+08:00", "latitude": "31.2", "longitude": "121.5",
                  "city": "Shanghai", "country": "CN", "width": "1280", "height": "720"}
        body, ctype = harness.multipart({k: v for k, v in fields.items() if k != "filename"}, {})
        call("POST", "/api/v1/media", body=body, headers={"Content-Type": ctype}, token=token, expect=400)
        body, ctype = harness.multipart(fields, {})
        call("POST", "/api/v1/media", body=body, headers={"Content-Type": ctype}, token=token, expect=400)
        body, ctype = harness.multipart({**fields, "device_id": "nope"}, {"thumbnail": ("t.jpg", b"x", "image/jpeg")})
        call("POST", "/api/v1/media", body=body, headers={"Content-Type": ctype}, token=token, expect=403)
        body, ctype = harness.multipart(fields, {"thumbnail": ("t.jpg", b"\xff\xd8tiny", "image/jpeg")})
        media_id = call("POST", "/api/v1/media", body=body, headers={"Content-Type": ctype}, token=token,
                        expect=200).json()["data"]["media_id"]
        body, ctype = harness.multipart({**fields, "external_id": "e2", "media_type": "video", "filename": "C.MOV",
                                         "latitude": "", "longitude": ""},
                                        {"thumbnail": ("t.jpg", small_jpeg("64x48"), "image/jpeg")})
        other_id = call("POST", "/api/v1/media", body=body, headers={"Content-Type": ctype}, token=token,
                        expect=200).json()["data"]["media_id"]
        call("POST", "/api/v1/sync/check", body=j({"device_id": device, "external_ids": ["e1", "e3"]}),
             token=token, expect=200)

        # Browsing.
        call("GET", "/api/v1/media", token=token, expect=200)
        call("GET", "/api/v1/media", "/api/v1/media?type=photo&year=2024&has_location=true&page=1&per_page=5",
             token=token, expect=200)
        call("GET", "/api/v1/media/meta", token=token, expect=200)
        call("GET", "/api/v1/media/meta", "/api/v1/media/meta?trashed=true", token=token, expect=200)
        record = call("GET", "/api/v1/media/{id}", f"/api/v1/media/{media_id}", token=token, expect=200).json()["data"]
        call("GET", "/api/v1/media/{id}", "/api/v1/media/no-such", token=token, expect=404)

        # Upload of the original.
        original = small_jpeg("1280x720")
        call("POST", "/api/v1/upload/init", body="[]", token=token, expect=400)
        call("POST", "/api/v1/upload/init", body=j({"media_id": 7}), token=token, expect=400)
        call("POST", "/api/v1/upload/init", body=j({"media_id": media_id, "filename": "IMG_1.JPG", "total_chunks": 0,
                                                      "file_size": 1}), token=token, expect=400)
        call("POST", "/api/v1/upload/init", body=j({"media_id": "nope", "filename": "IMG_1.JPG", "total_chunks": 1,
                                                      "file_size": 1}), token=token, expect=403)
        upload = call("POST", "/api/v1/upload/init", body=j({"media_id": media_id, "filename": "IMG_1.JPG",
                                                               "total_chunks": 2, "file_size": len(original)}),
                      token=token, expect=200).json()["data"]["upload_id"]
        chunk = "/api/v1/upload/{upload_id}/chunk/{chunk_index}"
        half = len(original) // 2
        call("PUT", chunk, f"/api/v1/upload/{upload}/chunk/x", b"a", token=token, expect=400)
        call("PUT", chunk, f"/api/v1/upload/{upload}/chunk/2", b"a", token=token, expect=400)
        call("PUT", chunk, "/api/v1/upload/no-such/chunk/0", b"a", token=token, expect=404)
        call("PUT", chunk, f"/api/v1/upload/{upload}/chunk/0", original[:half], token=token, expect=200)
        finalize = "/api/v1/upload/{upload_id}/finalize"
        call("POST", finalize, f"/api/v1/upload/{upload}/finalize", token=token, expect=500)
        inventory = "/api/v1/upload/{upload_id}/chunks"
        call("GET", inventory, "/api/v1/upload/no-such/chunks", token=token, expect=404)
        call("GET", inventory, f"/api/v1/upload/{upload}/chunks", token=token, expect=200)
        vast = call("POST", "/api/v1/upload/init", body=j({"media_id": media_id, "filename": "IMG_1.JPG",
                                                             "total_chunks": 2**63 - 1, "file_size": 1}),
                    token=token, expect=200).json()["data"]["upload_id"]
        listed = call("GET", inventory, f"/api/v1/upload/{vast}/chunks", token=token, expect=200).json()["data"]
        self.assertTrue(listed["missing_truncated"])
        rest = original[half:]
        call("PUT", chunk, f"/api/v1/upload/{upload}/chunk/1", rest, headers={"Content-Digest": "sha-256=:AAAA:"},
             token=token, expect=400)
        wrong = "sha-256=:" + base64.b64encode(hashlib.sha256(b"x").digest()).decode() + ":"
        call("PUT", chunk, f"/api/v1/upload/{upload}/chunk/1", rest, headers={"Content-Digest": wrong},
             token=token, expect=400)
        right = "sha-256=:" + base64.b64encode(hashlib.sha256(rest).digest()).decode() + ":"
        call("PUT", chunk, f"/api/v1/upload/{upload}/chunk/1", rest, headers={"Content-Digest": right},
             token=token, expect=200)
        call("GET", inventory, f"/api/v1/upload/{upload}/chunks", token=token, expect=200)
        call("POST", finalize, "/api/v1/upload/no-such/finalize", token=token, expect=404)
        call("POST", finalize, f"/api/v1/upload/{upload}/finalize", "nope", token=token, expect=400)
        call("POST", finalize, f"/api/v1/upload/{upload}/finalize", j({"sha256": "0" * 64}), token=token, expect=422)
        call("POST", finalize, f"/api/v1/upload/{upload}/finalize",
             j({"sha256": hashlib.sha256(original).hexdigest()}), token=token, expect=200)
        call("GET", inventory, f"/api/v1/upload/{upload}/chunks", token=token, expect=200)

        # Files through their links.
        record = call("GET", "/api/v1/media/{id}", f"/api/v1/media/{media_id}", token=token, expect=200).json()["data"]
        files = "/files/{path}"
        thumb = call("GET", files, record["thumbnail_path"], token=token, expect=200)
        self.assertEqual(thumb.header("Content-Type"), "image/jpeg")
        call("GET", files, record["original_path"], headers={"Range": "bytes=0-99"}, token=token, expect=206)
        call("GET", files, record["original_path"], headers={"Range": f"bytes={len(original) + 10}-"}, token=token,
             expect=416)
        call("GET", files, record["original_path"] + "?token=" + token, expect=200)
        call("GET", files, record["original_path"], headers={"If-Modified-Since": thumb.header("Last-Modified")},
             token=token, expect=304)
        call("GET", files, "/files/thumbnails/other-device/2024/05/01/x.jpg", token=token, expect=404)
        call("GET", files, "/files/elsewhere/x", token=token, expect=400)
        call("GET", files, record["thumbnail_path"], expect=401)

        # Likes, trash, deletion.
        call("PUT", "/api/v1/media/{id}/like", f"/api/v1/media/{media_id}/like", j({"liked": True}), token=token,
             expect=200)
        call("PUT", "/api/v1/media/{id}/trash", f"/api/v1/media/{other_id}/trash", j({"trashed": True}), token=token,
             expect=200)
        call("GET", "/api/v1/media/meta", "/api/v1/media/meta?liked=true", token=token, expect=200)
        call("DELETE", "/api/v1/trash", token=token, expect=200)
        call("DELETE", "/api/v1/media/{id}", f"/api/v1/media/{media_id}", token=token, expect=200)
        call("DELETE", "/api/v1/media/{id}", f"/api/v1/media/{media_id}", token=token, expect=404)
        call("DELETE", "/api/v1/devices/{id}", "/api/v1/devices/no-such", token=token, expect=404)
        call("DELETE", "/api/v1/devices/{id}", f"/api/v1/devices/{spare}", token=token, expect=200)

        # The web gallery.
        page = call("GET", "/", expect=200)
        call("GET", "/", headers={"If-None-Match": page.header("ETag")}, expect=304)
        call("GET", "/app/{path}", "/app/main.js", expect=200)
        call("GET", "/app/{path}", "/app/app.css", expect=200)
        call("GET", "/app/{path}", "/app/nothing.js", expect=404)

        # Every operation was exercised at least once with its success.
        ops = {(m.upper(), p) for p, item in self.described.doc["paths"].items() for m in item}
        succeeded = {(m, p) for m, p, status in self.described.checked if status < 300}
        self.assertEqual(ops - succeeded, set())


class DeletePassword(unittest.TestCase):
    def test_wrong_delete_password_matches_the_description(self):
        described = ApiDescription()
        s = harness.Server('delete_password: "pw"\n')
        try:
            token = s.login()
            dev = s.do("POST", "/api/v1/devices", json.dumps({"name": "n", "platform": "p"}), token=token).json()
            r = s.do("DELETE", f"/api/v1/devices/{dev['data']['id']}", headers={"X-Delete-Password": "no"}, token=token)
            self.assertEqual(r.status, 403)
            described.check(self, "DELETE", "/api/v1/devices/{id}", r)
        finally:
            s.stop()


if __name__ == "__main__":
    harness.main(globals())
