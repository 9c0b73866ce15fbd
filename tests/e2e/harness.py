"""End-to-end harness for the Python checks: starts the real kestrum binary
(path in argv[1]) in a temporary directory with its own config on a free
loopback port, talks HTTP/1.1 to it, and stops it. A failing check prints
the server's log."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

BINARY = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower(), "")

    def json(self):
        return json.loads(self.body)


def request(port, method, target, body=b"", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        if isinstance(body, str):
            body = body.encode()
        conn.request(method, target, body=body if body or method in ("POST", "PUT") else None, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


class Server:
    def __init__(self, extra_config=""):
        self.dir = tempfile.mkdtemp(prefix="kestrum-e2e-")
        self.port = free_port()
        self.config = f"""listen: "127.0.0.1"
port: {self.port}
storage_root: "{self.dir}/storage"
upload_tmp_dir: "{self.dir}/upload_tmp"
db_file: "{self.dir}/kestrum.db"
jwt_secret: "e2e-secret-{uuid.uuid4().hex}"
users:
  - username: alice
    password: alice-pw
{extra_config}"""
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write(self.config)
        self.log = open(os.path.join(self.dir, "stderr.log"), "w+")
        self.proc = subprocess.Popen([BINARY, os.path.join(self.dir, "config.yaml")], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(500):
            try:
                if request(self.port, "GET", "/health").status == 200:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("server did not come up:\n" + self.stderr())

    def do(self, method, target, body=b"", headers=None, token=None):
        headers = dict(headers or {})
        if token:
            headers["Authorization"] = "Bearer " + token
        return request(self.port, method, target, body, headers)

    def login(self, user="alice", password="alice-pw"):
        r = self.do("POST", "/api/v1/auth/login", json.dumps({"username": user, "password": password}))
        return r.json()["data"]["access_token"]

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def multipart(fields, files):
    """(body, content type) of a multipart/form-data body. files: name ->
    (filename, bytes, type)."""
    boundary = "kestrum-e2e-" + uuid.uuid4().hex
    out = b""
    for name, value in fields.items():
        out += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    for name, (filename, data, ctype) in files.items():
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, "multipart/form-data; boundary=" + boundary


def main(test_module_globals):
    """unittest main that takes the binary's path as the first argument."""
    import unittest
    global BINARY
    if len(sys.argv) < 2:
        sys.exit("usage: %s path/to/kestrum" % sys.argv[0])
    BINARY = os.path.abspath(sys.argv.pop(1))
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for obj in test_module_globals.values():
        if isinstance(obj, type) and issubclass(obj, unittest.TestCase):
            suite.addTests(loader.loadTestsFromTestCase(obj))
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
