#!/usr/bin/python3
"""The window tests' start-up watch, on stand-in applications: one that ends
at start must fail the start at once with its exit status and its last output,
without a second try."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session  # noqa: E402


class StartWatch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbrel-launch-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def stand_in(self, body):
        path = os.path.join(self.tmp, "app")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_an_application_that_ends_at_start_fails_at_once_with_its_status_and_log(self):
        cases = [
            ("echo 'opening the data folder'\necho 'fatal: the database is locked' >&2\nexit 3\n",
             "with exit status 3", "fatal: the database is locked"),
            ("echo 'about to crash'\nkill -SEGV $$\n", "on signal 11", "about to crash"),
        ]
        for body, how, last_line in cases:
            with self.subTest(how=how):
                artifacts = tempfile.mkdtemp(dir=self.tmp)
                # The limit is far above any start-up: only the watch can end the wait early.
                with self.assertRaises(session.AppDied) as caught:
                    session.start_session(self.stand_in(body), ["--automation"], artifacts, 1,
                                                 attempts=3, limit=3600)
                message = str(caught.exception)
                self.assertIn(how, message)
                self.assertIn(last_line, message)
                self.assertTrue(message.rstrip().endswith(last_line), message)
                # No second start of a dead application.
                self.assertEqual(sorted(n for n in os.listdir(artifacts) if n.startswith("app-")),
                                 ["app-1.log", "app-1.status"])

    def test_the_arguments_reach_the_application(self):
        artifacts = tempfile.mkdtemp(dir=self.tmp)
        with self.assertRaises(session.AppDied) as caught:
            session.start_session(self.stand_in('echo "args: $*"\nexit 0\n'), ["--automation"], artifacts, 1,
                                         limit=3600)
        self.assertIn("exit status 0", str(caught.exception))
        self.assertRegex(str(caught.exception), r"args: --automation( |$)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
