#!/usr/bin/env python3
"""Checks the service units: the systemd unit's settings and its exposure
score from systemd-analyze, and the launchd plist, parsed as XML; and the
maintainer scripts, run against a temporary tree with stand-ins for the
commands that change owners, so that no link planted by the service account
hands anything of root's over."""

import pathlib
import re
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = pathlib.Path(__file__).resolve().parent
SERVICE = HERE / "kestrum.service"
PLIST = HERE / "kestrum.plist"


def unit_settings(path):
    """{section: {key: [values in order]}}; repeated keys accumulate."""
    sections, current = {}, None
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key, []).append(value)
    return sections


class ServiceUnit(unittest.TestCase):
    def setUp(self):
        self.s = unit_settings(SERVICE)
        self.svc = self.s["Service"]

    def one(self, key):
        self.assertIn(key, self.svc, key)
        return self.svc[key][-1]

    def test_runs_the_server_as_its_own_user_after_the_network(self):
        self.assertEqual(self.one("ExecStart"), "/usr/bin/kestrum /etc/kestrum/config.yaml")
        self.assertEqual(self.one("User"), "kestrum")
        self.assertEqual(self.one("Restart"), "on-failure")
        self.assertIn("network-online.target", self.s["Unit"]["After"])
        self.assertIn("network-online.target", self.s["Unit"]["Wants"])
        self.assertEqual(self.s["Install"]["WantedBy"], ["multi-user.target"])

    def test_hardening(self):
        expect = {
            "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ReadWritePaths": "/var/lib/kestrum",
            "ProtectHome": "yes", "PrivateTmp": "yes", "PrivateDevices": "yes",
            "ProtectKernelTunables": "yes", "ProtectKernelModules": "yes", "ProtectKernelLogs": "yes",
            "CapabilityBoundingSet": "",
        }
        for key, value in expect.items():
            self.assertEqual(self.one(key), value, key)
        self.assertEqual(self.svc["SystemCallFilter"][0], "@system-service")
        families = self.one("RestrictAddressFamilies").split()
        self.assertTrue({"AF_INET", "AF_INET6"} <= set(families), families)

    def test_says_what_to_add_for_an_external_disk(self):
        text = SERVICE.read_text()
        self.assertRegex(text, r"#.*external disk")
        self.assertRegex(text, r"#\s*ReadWritePaths=/\S+")

    def test_exposure_is_at_most_2(self):
        run = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(SERVICE)],
                             capture_output=True, text=True)
        m = re.search(r"Overall exposure level for kestrum\.service: (\d+\.\d+)", run.stdout)
        self.assertIsNotNone(m, run.stdout + run.stderr)
        print(f"exposure {m.group(1)}", file=sys.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, run.stdout)


def plist_value(node):
    """The Python value of one plist XML element."""
    if node.tag == "dict":
        kids = list(node)
        keys = [k.text for k in kids[0::2]]
        assert all(k.tag == "key" for k in kids[0::2]), "dict entries come in key/value pairs"
        return dict(zip(keys, (plist_value(v) for v in kids[1::2])))
    if node.tag == "array":
        return [plist_value(v) for v in node]
    if node.tag in ("true", "false"):
        return node.tag == "true"
    if node.tag == "integer":
        return int(node.text)
    if node.tag == "string":
        return node.text or ""
    raise AssertionError(f"unexpected plist element {node.tag}")


class LaunchdPlist(unittest.TestCase):
    def setUp(self):
        root = ET.parse(PLIST).getroot()
        self.assertEqual(root.tag, "plist")
        self.assertEqual(len(root), 1)
        self.p = plist_value(root[0])

    def test_a_launch_daemon_that_keeps_the_server_running(self):
        p = self.p
        self.assertEqual(p["Label"], "org.kestrum.server")
        args = p["ProgramArguments"]
        self.assertEqual(len(args), 2)
        self.assertTrue(args[0].endswith("/bin/kestrum"), args)
        self.assertTrue(args[1].endswith("/kestrum/config.yaml"), args)
        self.assertIs(p["KeepAlive"], True)
        self.assertIs(p["RunAtLoad"], True)
        self.assertEqual(p["UserName"], "kestrum")
        for key in ("StandardOutPath", "StandardErrorPath", "WorkingDirectory"):
            self.assertTrue(p[key].startswith("/"), key)

    def test_same_arguments_as_the_unit_under_the_mac_prefix(self):
        exec_start = unit_settings(SERVICE)["Service"]["ExecStart"][-1].split()
        self.assertEqual([a.replace("/usr/local", "/usr").replace("/usr/etc", "/etc") for a in self.p["ProgramArguments"]],
                         exec_start)


MAINTAINER_SCRIPTS = [HERE / name for name in ("postinst", "postrm", "prerm")]


class MaintainerScriptsNeverFollowLinks(unittest.TestCase):
    """The scripts run as root; the service account owns /var/lib/kestrum
    and may plant a symbolic link anywhere below it. Each script is run
    with its paths moved into a temporary directory and with chown, chmod
    and the system's helpers replaced by stand-ins that record their
    arguments."""

    def test_every_chown_leaves_links_alone(self):
        for script in MAINTAINER_SCRIPTS:
            for number, line in enumerate(script.read_text().splitlines(), 1):
                code = line.split("#", 1)[0]
                if re.search(r"\bchown\b", code):
                    self.assertRegex(code, r"\bchown -h\b", f"{script.name}:{number}: {line.strip()}")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        base = pathlib.Path(self.tmp.name)
        self.lib = base / "var/lib/kestrum"
        self.conf_dir = base / "etc/kestrum"
        self.outside = base / "root-only"
        self.outside.mkdir()
        (self.outside / "secret").write_text("root's own")
        self.bin = base / "bin"
        self.bin.mkdir()
        self.log = base / "calls"
        for tool in ("chown", "chmod", "adduser", "deluser", "delgroup", "userdel", "groupdel",
                     "deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
            stand_in = self.bin / tool
            stand_in.write_text(f'#!/bin/sh\necho "{tool} $*" >>"{self.log}"\nexit 0\n')
            stand_in.chmod(0o755)
        getent = self.bin / "getent"  # the user and group exist
        getent.write_text("#!/bin/sh\necho 'kestrum:x:999:999::/var/lib/kestrum:/usr/sbin/nologin'\n")
        getent.chmod(0o755)

    def run_script(self, name, *args):
        text = (HERE / name).read_text()
        for var, path in (("LIB", self.lib), ("CONF_DIR", self.conf_dir)):
            line = {"LIB": "LIB=/var/lib/kestrum", "CONF_DIR": "CONF_DIR=/etc/kestrum"}[var]
            self.assertIn(line + "\n", text)
            text = text.replace(line + "\n", f"{var}={path}\n", 1)
        script = pathlib.Path(self.tmp.name) / name
        script.write_text(text)
        env = dict(os.environ, PATH=f"{self.bin}:/usr/bin:/bin")
        run = subprocess.run(["/bin/sh", str(script), *args], capture_output=True, text=True, env=env)
        calls = self.log.read_text().splitlines() if self.log.exists() else []
        return run, calls

    def changed(self, calls, path):
        """The calls of chown and chmod that name path (or what is below it)."""
        return [c for c in calls if c.split()[0] in ("chown", "chmod")
                and any(a == str(path) or a.startswith(str(path) + "/") for a in c.split()[1:])]

    def test_postinst_leaves_a_link_planted_at_the_database_directory(self):
        self.lib.mkdir(parents=True)
        (self.lib / "db").symlink_to(self.outside)
        run, calls = self.run_script("postinst", "configure", "")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.changed(calls, self.lib / "db"), [])
        self.assertEqual(self.changed(calls, self.outside), [])
        self.assertIn(f"kestrum: {self.lib}/db is a symbolic link", run.stderr)
        self.assertEqual((self.outside / "secret").read_text(), "root's own")
        # The rest is done: the library handed over, its mode, the configuration.
        self.assertIn(f"chown -h kestrum:kestrum {self.lib}", calls)
        self.assertIn(f"chmod 0750 {self.lib}", calls)
        self.assertTrue((self.conf_dir / "config.yaml").is_file())

    def test_postinst_with_a_dangling_link_at_the_database_directory(self):
        self.lib.mkdir(parents=True)
        (self.lib / "db").symlink_to(self.outside / "gone")
        run, calls = self.run_script("postinst", "configure", "")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.changed(calls, self.lib / "db"), [])
        self.assertFalse((self.outside / "gone").exists())

    def test_postinst_hands_over_no_link_below_the_library(self):
        (self.lib / "storage").mkdir(parents=True)
        (self.lib / "storage/photo.jpg").write_text("p")
        (self.lib / "storage/link").symlink_to(self.outside)
        (self.lib / "db").mkdir()
        run, calls = self.run_script("postinst", "configure", "")
        self.assertEqual(run.returncode, 0, run.stderr)
        owners = [c for c in calls if c.startswith("chown ")]
        self.assertTrue(all(c.startswith("chown -h ") for c in owners), owners)
        self.assertEqual(self.changed(calls, self.lib / "storage/link"), [])
        self.assertIn(str(self.lib / "storage/photo.jpg"), " ".join(owners))
        self.assertIn(f"chown -h kestrum:kestrum {self.lib}/db", calls)

    def test_postrm_purge_leaves_a_link_at_the_library(self):
        self.lib.parent.mkdir(parents=True)
        self.lib.symlink_to(self.outside)
        run, calls = self.run_script("postrm", "purge")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.changed(calls, self.lib), [])
        self.assertIn(f"kestrum: {self.lib} is a symbolic link", run.stderr)

    def test_postrm_purge_closes_the_library(self):
        self.lib.mkdir(parents=True)
        run, calls = self.run_script("postrm", "purge")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.changed(calls, self.lib), [f"chown -h root:root {self.lib}", f"chmod 0700 {self.lib}"])


if __name__ == "__main__":
    unittest.main()
