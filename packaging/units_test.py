#!/usr/bin/env python3
"""Checks the service units: the systemd unit's settings and its exposure
score from systemd-analyze, and the launchd plist, parsed as XML."""

import pathlib
import re
import subprocess
import sys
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


if __name__ == "__main__":
    unittest.main()
