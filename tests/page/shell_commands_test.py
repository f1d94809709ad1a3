#!/usr/bin/python3
"""The commands through which the page reaches the desktop: send_notification,
pick_file, pick_folder and share_file, called from the real page in the real
application, with its node on loopback.

Run under `xvfb-run -a dbus-run-session --` with Debian's python3 (selenium):
    shell_commands_test.py --app <nimbrel> --artifacts <dir>
A notification recorder owns the session bus's notification service; the
native dialogs are answered by keystrokes sent to their X windows. Every wait
is bounded.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from session import (NotificationRecorder, check_sanitizer_reports, free_udp_port, read_text, start_session, wait_for,
                     wait_page_ready)

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))


class Fixture:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbrel-shell-commands-")
        home = os.path.join(self.tmp, "home")
        config = os.path.join(home, ".config")
        data_home = os.path.join(home, ".local", "share")
        for d in (config, data_home):
            os.makedirs(d, exist_ok=True)
        self.test_config = os.path.join(self.tmp, "test-config.json")
        with open(self.test_config, "w") as f:
            json.dump({"bind": "127.0.0.1:%d" % free_udp_port()}, f)
        os.environ.update({
            "APPIMAGE": os.path.join(self.tmp, "app", "Nimbrel.AppImage"),
            "HOME": home,
            "XDG_DATA_HOME": data_home,
            "XDG_CONFIG_HOME": config,
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        os.environ.pop("WAYLAND_DISPLAY", None)
        os.environ.pop("GTK_USE_PORTAL", None)

        self.notify_log = os.path.join(self.tmp, "notifications.jsonl")
        self.recorder = NotificationRecorder(self.notify_log)
        self.recorder.start()

        self.chooser_log = os.path.join(self.tmp, "choosers.jsonl")
        self.chooser = None
        self.launches = 0
        self.start_app()

    def start_app(self):
        self.launches += 1
        self.launch = start_session(ARGS.app, ["--automation", "--test-config", self.test_config], ARGS.artifacts,
                                    self.launches)
        self.driver = self.launch.driver
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(60)
        wait_page_ready(self.launch, "return document.readyState === 'complete' && !!window.nimbrel;", 90)

    def restart_with_chooser_service(self):
        """Ends the application and starts it again with its dialogs going
        to the file-chooser recorder."""
        first = self.launch
        self.driver.quit()
        if not wait_for(lambda: first.exit_status() is not None, timeout=60):
            raise RuntimeError("the application did not end")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "file_chooser_recorder.py"),
                                 self.chooser_log], stdout=subprocess.PIPE, text=True)
        self.chooser = proc
        ready = proc.stdout.readline().strip()
        proc.stdout.close()
        if ready != "ready":
            raise RuntimeError("file-chooser recorder did not start")
        os.environ["GTK_USE_PORTAL"] = "1"
        try:
            self.start_app()
        finally:
            os.environ.pop("GTK_USE_PORTAL", None)

    def close(self):
        try:
            self.driver.quit()
        except Exception as e:  # the app may already be gone
            print("driver quit:", e, file=sys.stderr)
        self.recorder.stop()
        if self.chooser:
            self.chooser.terminate()
            self.chooser.wait(5)
        shutil.rmtree(self.tmp, ignore_errors=True)


FIX = None


def setUpModule():
    global FIX
    FIX = Fixture()


def tearDownModule():
    if FIX:
        FIX.close()
    check_sanitizer_reports(ARGS.artifacts)


class CommandTest(unittest.TestCase):
    @property
    def d(self):
        return FIX.driver

    def invoke(self, name, args):
        """["ok", value] or ["err", text]."""
        return self.d.execute_script(
            "return window.nimbrel.invoke(arguments[0], arguments[1]).then("
            "v => ['ok', v], e => ['err', String(e)]);", name, args)


class T1Notifications(CommandTest):
    def entries(self):
        return [json.loads(line) for line in read_text(FIX.notify_log).splitlines()]

    def wait_entries(self, count):
        self.assertTrue(wait_for(lambda: len(self.entries()) >= count), "the service got fewer than %d" % count)
        return self.entries()

    def setUp(self):
        open(FIX.notify_log, "w").close()

    def test_title_and_body_reach_the_service_under_the_app_name_as_plain_text(self):
        # (title, body, markup read by the service, body the service gets)
        cases = [
            ("New message", "Ann: see you at 5", False, "Ann: see you at 5"),
            ("Ann & Bo", "Hi & <b>there</b>", False, "Hi & <b>there</b>"),
            ("<i>x</i>", "Hi & <b>there</b> <img src=x>", True, "Hi &amp; &lt;b&gt;there&lt;/b&gt; &lt;img src=x&gt;"),
            ("é \u202e ☃", "line one\nline two \u2028 ☃", True, "line one\nline two \u2028 ☃"),
            ("", "", False, ""),
        ]
        flag = FIX.notify_log + ".markup"
        for title, body, markup, sent in cases:
            with self.subTest(title=title, markup=markup):
                open(FIX.notify_log, "w").close()
                if markup:
                    open(flag, "w").close()
                try:
                    self.assertEqual(self.invoke("send_notification", {"title": title, "body": body}), ["ok", None])
                    got = self.wait_entries(1)
                finally:
                    if os.path.exists(flag):
                        os.remove(flag)
                self.assertEqual(len(got), 1, got)
                self.assertEqual((got[0]["app_name"], got[0]["summary"], got[0]["body"], got[0]["replaces_id"]),
                                 ("Nimbrel", title, sent, 0))

    def test_null_also_when_no_service_takes_it(self):
        def refusals():
            return read_text(FIX.launch.log_path).count("notification not shown")

        before = refusals()
        FIX.recorder.stop()
        try:
            for title, body in (("Nobody", "listens"), ("", "")):
                self.assertEqual(self.invoke("send_notification", {"title": title, "body": body}), ["ok", None])
            # The session bus refused both (no service), and the notifier is
            # not stuck: the window and commands go on.
            self.assertTrue(wait_for(lambda: refusals() == before + 2), refusals() - before)
            self.assertEqual(self.invoke("share_file", {"filePath": "/x", "mimeType": ""}), ["ok", "/x"])
        finally:
            FIX.recorder.start()
        # Once a service is back, notifications reach it again.
        self.assertEqual(self.invoke("send_notification", {"title": "Back", "body": "again"}), ["ok", None])
        self.assertTrue(wait_for(lambda: [e for e in self.entries() if e.get("summary") == "Back"]))
        self.assertEqual([e["summary"] for e in self.entries()], ["Back"])

    def test_missing_texts_are_refused_by_the_bridge(self):
        self.assertEqual(self.invoke("send_notification", {"title": "t"}),
                         ["err", "invalid args `body` for command `send_notification`: "
                                 "command send_notification missing required key body"])
        self.assertEqual(self.invoke("send_notification", {"title": 1, "body": "b"}),
                         ["err", "invalid args `title` for command `send_notification`: "
                                 "invalid type: integer `1`, expected a string"])
        time.sleep(0.3)
        self.assertEqual(self.entries(), [])


class T2Dialogs(CommandTest):
    """The native choosers in the window, answered by keystrokes to the
    dialog's X window (a chosen folder is shown through the chooser service
    below: the dialog's own keys do not choose one)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(FIX.tmp, "choices")
        os.makedirs(cls.folder, exist_ok=True)
        cls.files = {}
        for name in ("backup.zip", "notes.txt", "no extension"):
            path = os.path.join(cls.folder, name)
            with open(path, "wb") as f:
                f.write(b"PK")
            cls.files[name] = path

    def start(self, command, args):
        self.d.execute_script(
            "window.__dialog = null; window.nimbrel.invoke(arguments[0], arguments[1])"
            ".then(v => window.__dialog = ['ok', v], e => window.__dialog = ['err', String(e)]);", command, args)

    def dialog_window(self, title):
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^%s$" % re.escape(title)],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(found.returncode, 0, "no dialog titled %r" % title)
        window = found.stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        return window

    def keys(self, *args):
        subprocess.run(["xdotool"] + list(args), check=True, timeout=30)

    def answer(self):
        got = wait_for(lambda: self.d.execute_script("return window.__dialog;"), timeout=30, step=0.2)
        self.assertTrue(got, "the command did not answer")
        return got

    def no_answer_yet(self):
        time.sleep(0.3)
        self.assertIsNone(self.d.execute_script("return window.__dialog;"))

    def type_path(self, title, path):
        self.dialog_window(title)
        self.keys("key", "ctrl+l")
        time.sleep(0.3)
        self.keys("type", "--delay", "10", path)
        time.sleep(0.3)
        self.keys("key", "Return")

    def cancel(self, title):
        self.dialog_window(title)
        self.keys("key", "Escape")

    def test_pick_file_answers_the_chosen_file_for_every_form_of_filter(self):
        cases = [
            ("Select export ZIP", {"filterName": "ZIP files", "filterExt": ["zip"]}, "backup.zip"),
            ("Name alone", {"filterName": "ZIP files"}, "notes.txt"),
            ("Extensions alone", {"filterExt": ["zip"]}, "notes.txt"),
            ("Both null", {"filterName": None, "filterExt": None}, "no extension"),
            ("Empty extension list", {"filterName": "Nothing", "filterExt": []}, "backup.zip"),
            ("Two extensions", {"filterName": "Texts", "filterExt": ["txt", "md"]}, "notes.txt"),
        ]
        for title, extra, name in cases:
            with self.subTest(title=title):
                self.start("pick_file", dict({"title": title}, **extra))
                self.dialog_window(title)
                # Open while the user chooses: no answer yet, other commands answer.
                self.no_answer_yet()
                self.assertEqual(self.invoke("share_file", {"filePath": "p", "mimeType": "m"}), ["ok", "p"])
                self.type_path(title, self.files[name])
                self.assertEqual(self.answer(), ["ok", self.files[name]])

    def test_cancelled_dialogs_answer_null(self):
        for command, args in (("pick_file", {"title": "Select export ZIP", "filterName": "ZIP files",
                                              "filterExt": ["zip"]}),
                              ("pick_file", {"title": "Plain pick"}),
                              ("pick_folder", {"title": "Choose export folder"})):
            with self.subTest(command=command, title=args["title"]):
                self.start(command, args)
                self.cancel(args["title"])
                self.assertEqual(self.answer(), ["ok", None])

    def test_two_dialogs_answer_their_own_callers(self):
        self.start("pick_folder", {"title": "First"})
        self.dialog_window("First")
        first = self.d.execute_script(
            "window.__second = null; window.nimbrel.invoke('pick_file', {title: 'Second'})"
            ".then(v => window.__second = ['ok', v]); return 1;")
        self.assertEqual(first, 1)
        self.type_path("Second", self.files["notes.txt"])
        second = wait_for(lambda: self.d.execute_script("return window.__second;"), timeout=30, step=0.2)
        self.assertEqual(second, ["ok", self.files["notes.txt"]])
        self.no_answer_yet()
        self.cancel("First")
        self.assertEqual(self.answer(), ["ok", None])


class T3Share(CommandTest):
    def test_share_file_answers_the_path_unchanged(self):
        texts = ["", "/tmp/nimbrel-export-1.zip", "/no/such/folder/x.zip", "relative/part 2.zip",
                 "C:\\Users\\ann\\export.zip", "Cancelled", " spaced ", "é ☃ \u202e\u2028", "a\u0000b",
                 "x" * 100000]
        for mime in ("application/zip", "", "text/plain; charset=\"x\""):
            for text in texts:
                with self.subTest(text=text[:40], mime=mime):
                    self.assertEqual(self.invoke("share_file", {"filePath": text, "mimeType": mime}), ["ok", text])
        self.assertFalse(os.path.exists("/tmp/nimbrel-export-1.zip"))
        self.assertEqual(self.invoke("share_file", {"filePath": "/x"}),
                         ["err", "invalid args `mimeType` for command `share_file`: "
                                 "command share_file missing required key mimeType"])


class T4ChooserService(CommandTest):
    """Last: the application again, its dialogs going to the file-chooser
    recorder, which shows what each dialog was asked for."""

    @classmethod
    def setUpClass(cls):
        FIX.restart_with_chooser_service()

    def calls(self):
        return [json.loads(line) for line in read_text(FIX.chooser_log).splitlines()]

    def ask(self, command, args, answer):
        open(FIX.chooser_log, "w").close()
        with open(FIX.chooser_log + ".answer", "w", encoding="utf-8") as f:
            json.dump(answer, f)
        got = self.invoke(command, args)
        calls = self.calls()
        self.assertEqual(len(calls), 1, calls)
        return got, calls[0]

    def test_pick_file_asks_with_a_filter_only_when_both_parts_are_given(self):
        chosen = os.path.join(FIX.tmp, "chosen export.zip")
        zip_filter = [["ZIP files", [[0, "*.zip"]]]]
        # (the arguments besides the title, the filters the dialog is asked with)
        cases = [
            ({"filterName": "ZIP files", "filterExt": ["zip"]}, zip_filter),
            ({"filterName": "Archives", "filterExt": ["zip", "tar.gz", "7z"]},
             [["Archives", [[0, "*.zip"], [0, "*.tar.gz"], [0, "*.7z"]]]]),
            ({"filterName": "Nothing", "filterExt": []}, [["Nothing", []]]),
            ({"filterName": "ZIP files"}, []),
            ({"filterExt": ["zip"]}, []),
            ({"filterName": "ZIP files", "filterExt": None}, []),
            ({"filterName": None, "filterExt": ["zip"]}, []),
            ({}, []),
        ]
        for extra, filters in cases:
            with self.subTest(args=extra):
                got, call = self.ask("pick_file", dict({"title": "Select export ZIP"}, **extra), {"path": chosen})
                self.assertEqual(got, ["ok", chosen])
                self.assertEqual(call, {"title": "Select export ZIP", "directory": False, "multiple": False,
                                        "filters": filters})

    def test_cancelled_choosers_answer_null(self):
        for command, args, directory in (
                ("pick_file", {"title": "Select export ZIP", "filterName": "ZIP files", "filterExt": ["zip"]}, False),
                ("pick_folder", {"title": "Choose export folder"}, True)):
            with self.subTest(command=command):
                got, call = self.ask(command, args, None)
                self.assertEqual(got, ["ok", None])
                self.assertEqual((call["title"], call["directory"]), (args["title"], directory))

    def test_open_dialogs_hold_no_worker_of_the_run_time(self):
        # More dialogs open at once than the run time has threads (at least
        # four, else one per processor): a body that waited on its thread
        # would leave none for the next command.
        count = max(4, os.cpu_count() or 1) + 2
        open(FIX.chooser_log, "w").close()
        with open(FIX.chooser_log + ".answer", "w", encoding="utf-8") as f:
            json.dump({"hold": True}, f)
        release = FIX.chooser_log + ".release"
        self.d.execute_script(
            "window.__held = []; for (let i = 0; i < arguments[0]; i++)"
            "  window.nimbrel.invoke('pick_file', {title: 'Held ' + i}).then(v => window.__held.push(['ok', v]),"
            "                                                            e => window.__held.push(['err', String(e)]));",
            count)
        try:
            self.assertTrue(wait_for(lambda: len(self.calls()) == count, timeout=30), self.calls())
            self.assertEqual(self.invoke("share_file", {"filePath": "/still/answered", "mimeType": ""}),
                             ["ok", "/still/answered"])
            self.assertEqual(self.d.execute_script("return window.__held;"), [])
        finally:
            open(release, "w").close()
        try:
            held = wait_for(lambda: len(self.d.execute_script("return window.__held;")) == count
                            and self.d.execute_script("return window.__held;"), timeout=30)
            self.assertEqual(held, [["ok", None]] * count)
        finally:
            os.remove(release)
        self.assertEqual(sorted(c["title"] for c in self.calls()), sorted("Held %d" % i for i in range(count)))

    def test_pick_folder_asks_for_one_folder_without_filters(self):
        folder = os.path.join(FIX.tmp, "export folder é")
        got, call = self.ask("pick_folder", {"title": "Choose export folder"}, {"path": folder})
        self.assertEqual(got, ["ok", folder])
        self.assertEqual(call, {"title": "Choose export folder", "directory": True, "multiple": False, "filters": []})


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.artifacts, exist_ok=True)
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
