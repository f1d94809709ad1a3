#!/usr/bin/python3
"""The real application's start on a temporary data folder (through APPIMAGE)
and the loopback test configuration, without the driver: a node that cannot
open ends the process with its error and a non-zero status before the page
loads, and the test configuration is refused without --automation.

Run under `xvfb-run -a`:  start_failure_test.py --app <nimbrel>
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StartTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbrel-start-")
        self.data = os.path.join(self.tmp, "app", "nimbrel-data")
        self.config = os.path.join(self.tmp, "test-config.json")
        with open(self.config, "w") as f:
            json.dump({"bind": "127.0.0.1:%d" % free_udp_port()}, f)
        home = os.path.join(self.tmp, "home")
        self.env = dict(os.environ)
        self.env.update({
            "APPIMAGE": os.path.join(self.tmp, "app", "Nimbrel.AppImage"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        self.env.pop("WAYLAND_DISPLAY", None)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_app(self, args):
        return subprocess.run([ARGS.app] + args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=120)

    def test_a_node_that_cannot_open_ends_the_process_before_the_page(self):
        ident = "d" * 64
        os.makedirs(os.path.join(self.data, "identities", ident))
        with open(os.path.join(self.data, "identities", ident, "identity.key"), "w") as f:
            f.write("damaged")
        with open(os.path.join(self.data, "active_identity"), "w") as f:
            f.write(ident)
        done = self.run_app(["--automation", "--test-config", self.config])
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("nimbrel: failed to start: ", done.stdout)
        self.assertIn("Opening node via IdentityManager", done.stdout)
        # No fallback identity was made.
        self.assertEqual(os.listdir(os.path.join(self.data, "identities")), [ident])

    def test_the_test_configuration_needs_automation(self):
        done = self.run_app(["--test-config", self.config])
        self.assertEqual(done.returncode, 2, done.stdout)
        self.assertIn("--test-config is accepted only with --automation", done.stdout)
        self.assertFalse(os.path.exists(self.data))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
