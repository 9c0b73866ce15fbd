#!/usr/bin/env python3
"""The web gallery as the server serves it: the page, its files under
/app/, validators and caching, the security headers, gzip, and the
web_ui switch."""

import gzip
import re
import unittest

import harness


def header_list(r, name):
    return [v.strip() for v in r.header(name).split(",")]


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def get(self, target, **headers):
        return self.s.do("GET", target, headers=headers)

    def assertSecurityHeaders(self, r):
        csp = r.header("Content-Security-Policy")
        directives = dict((d.split(" ", 1) + [""])[:2] for d in (x.strip() for x in csp.split(";")) if d)
        self.assertEqual(directives["default-src"], "'self'")
        for name in ("script-src", "style-src"):
            self.assertEqual(directives[name], "'self'", name)
        self.assertNotIn("unsafe", csp)
        self.assertIn("'self'", directives["img-src"])
        self.assertIn("'self'", directives["media-src"])
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(r.header("Referrer-Policy"), "no-referrer")

    def test_page_and_every_file_it_reaches(self):
        r = self.get("/")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.header("Content-Type").startswith("text/html"))
        self.assertEqual(r.header("Cache-Control"), "no-cache")
        self.assertSecurityHeaders(r)
        page = r.body.decode()
        # Nothing inline: every script has a src, no style element or attribute.
        self.assertNotRegex(page, r"<script(?![^>]*\bsrc=)[^>]*>")
        self.assertNotRegex(page, r"<style|\sstyle=|\son[a-z]+=")

        links = re.findall(r'(?:href|src)="(/app/[^"]+)"', page)
        self.assertTrue(any(l.endswith("/main.js") for l in links))
        version = links[0].split("/")[2]
        seen, todo = set(), [l for l in links]
        while todo:
            link = todo.pop()
            if link in seen:
                continue
            seen.add(link)
            r = self.get(link)
            self.assertEqual(r.status, 200, link)
            self.assertEqual(link.split("/")[2], version, link)
            self.assertEqual(r.header("Cache-Control"), "public, max-age=31536000, immutable", link)
            self.assertSecurityHeaders(r)
            if link.endswith(".js"):
                self.assertEqual(r.header("Content-Type"), "text/javascript; charset=utf-8")
                body = r.body.decode()
                for rel in re.findall(r"""(?:from\s+|import\()\s*'\./([a-z_]+\.js)'""", body):
                    todo.append(f"/app/{version}/{rel}")
            elif link.endswith(".css"):
                self.assertEqual(r.header("Content-Type"), "text/css; charset=utf-8")
        # Every module of the client is reached from the page.
        self.assertGreaterEqual(len([l for l in seen if l.endswith(".js")]), 8, sorted(seen))

        # The same file without the version is the current one, revalidated.
        r = self.get("/app/main.js")
        self.assertEqual((r.status, r.header("Cache-Control")), (200, "no-cache"))
        self.assertEqual(r.body, self.get(f"/app/{version}/main.js").body)

        for target in (f"/app/{'0' * len(version)}/main.js", "/app/nothing.js", "/app/", "/app/index.html",
                       f"/app/{version}/", f"/app/{version}/x/main.js"):
            r = self.get(target)
            self.assertEqual((r.status, r.body), (404, b"404 page not found"), target)

    def test_validators_and_gzip(self):
        for target in ("/", "/app/main.js", "/app/app.css"):
            plain = self.get(target)
            etag = plain.header("ETag")
            self.assertRegex(etag, r'^"[0-9a-f]{32}"$', target)
            self.assertEqual(plain.header("Vary"), "Accept-Encoding")
            self.assertEqual(plain.header("Content-Encoding"), "")

            packed = self.get(target, **{"Accept-Encoding": "gzip, deflate, br"})
            self.assertEqual(packed.header("Content-Encoding"), "gzip", target)
            self.assertEqual(gzip.decompress(packed.body), plain.body, target)
            self.assertLess(len(packed.body), len(plain.body))
            self.assertNotEqual(packed.header("ETag"), etag)

            for inm, want in ((etag, 304), (f'"x", {etag}', 304), ("W/" + etag, 304), ("*", 304),
                              ('"other"', 200), (packed.header("ETag"), 200)):
                r = self.get(target, **{"If-None-Match": inm})
                self.assertEqual(r.status, want, f"{target} If-None-Match: {inm}")
                if want == 304:
                    self.assertEqual(r.body, b"")
                    self.assertEqual(r.header("ETag"), etag)
                    self.assertSecurityHeaders(r)
            r = self.get(target, **{"If-None-Match": packed.header("ETag"), "Accept-Encoding": "gzip"})
            self.assertEqual(r.status, 304)

        for accept in ("gzip;q=0", "identity", "br", "*;q=0", "gzip;q=0, *"):
            r = self.get("/app/main.js", **{"Accept-Encoding": accept})
            self.assertEqual(r.header("Content-Encoding"), "", accept)
        self.assertEqual(self.get("/app/main.js", **{"Accept-Encoding": "*"}).header("Content-Encoding"), "gzip")

    def test_other_routes_are_unchanged(self):
        self.assertEqual(self.get("/health").status, 200)
        self.assertEqual(self.get("/api/v1/devices").status, 401)
        r = self.get("/nothing")
        self.assertEqual((r.status, r.body), (404, b"404 page not found"))
        self.assertEqual(r.header("Content-Security-Policy"), "")


class Switch(unittest.TestCase):
    def test_web_ui_false_leaves_the_router_404(self):
        s = harness.Server("web_ui: false\n")
        try:
            for target in ("/", "/app/main.js", "/app/"):
                r = s.do("GET", target)
                self.assertEqual((r.status, r.body), (404, b"404 page not found"), target)
            self.assertEqual(s.do("GET", "/health").status, 200)
        finally:
            s.stop()


if __name__ == "__main__":
    harness.main(globals())
