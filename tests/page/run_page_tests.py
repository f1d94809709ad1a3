#!/usr/bin/python3
"""Window tests: the real application, driven by WebKitWebDriver.

Run under `xvfb-run -a dbus-run-session --` with Debian's python3 (selenium):
    run_page_tests.py --app <nimbrel> --artifacts <dir>
Starts a notification recorder on the session bus, a private bus standing in
for the system bus (logind's resume signal), a loopback HTTP server that counts
every request (nothing may reach it), and an isolated home with asset files.
Every wait is bounded.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from images import png_bytes
from session import check_sanitizer_reports, free_udp_port, read_text, start_session, tail, wait_for, wait_page_ready

ARGS = None
ENV = {}


class CountingServer:
    """A loopback HTTP server; the tests assert it is never reached."""

    def __init__(self):
        self.hits = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<html><body>reached</body></html>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class Fixture:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbrel-page-")
        self.procs = []
        home = os.path.join(self.tmp, "home")
        self.data_home = os.path.join(home, ".local", "share")
        self.app_data = os.path.join(self.data_home, "net.nimbrel.desktop")
        self.user_share = os.path.join(self.data_home, "nimbrel")
        self.outside = os.path.join(self.tmp, "outside")
        config = os.path.join(home, ".config")
        for d in (self.app_data, self.user_share, self.outside, config,
                  os.path.join(self.data_home, "applications"), os.path.join(self.app_data, "media"),
                  self.app_data + "-evil"):
            os.makedirs(d, exist_ok=True)
        image = png_bytes()
        for path in (os.path.join(self.app_data, "media", "ok.png"), os.path.join(self.user_share, "ok.png"),
                     os.path.join(self.outside, "secret.png"), os.path.join(self.app_data, "identity.key"),
                     os.path.join(self.app_data + "-evil", "x.png")):
            with open(path, "wb") as f:
                f.write(image)
        os.symlink(os.path.join(self.outside, "secret.png"), os.path.join(self.app_data, "media", "link-out.png"))
        os.symlink(os.path.join(self.app_data, "media", "ok.png"), os.path.join(self.app_data, "link-in.png"))
        os.symlink(self.outside, os.path.join(self.app_data, "dir-out"))

        # The stand-in browser for http(s) addresses.
        self.url_log = os.path.join(self.tmp, "urls.txt")
        recorder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "record_url.py")
        with open(os.path.join(self.data_home, "applications", "nimbrel-test-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\n"
                    "Exec=/usr/bin/python3 %s %s %%u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n" % (recorder, self.url_log))
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=nimbrel-test-url.desktop\n"
                    "x-scheme-handler/http=nimbrel-test-url.desktop\n")

        # The application's data folder beside a stand-in AppImage in the
        # temporary folder, and its node on loopback with every outside
        # service off.
        self.data_dir = os.path.join(self.tmp, "app", "nimbrel-data")
        self.test_config = os.path.join(self.tmp, "test-config.json")
        with open(self.test_config, "w") as f:
            json.dump({"bind": "127.0.0.1:%d" % free_udp_port()}, f)

        os.environ.update({
            "APPIMAGE": os.path.join(self.tmp, "app", "Nimbrel.AppImage"),
            "HOME": home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": config,
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        os.environ.pop("WAYLAND_DISPLAY", None)

        self.notify_log = os.path.join(self.tmp, "notifications.jsonl")
        here = os.path.dirname(os.path.abspath(__file__))
        rec = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "notification_recorder.py"), self.notify_log],
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(rec)
        ready = rec.stdout.readline().strip()
        rec.stdout.close()
        if ready != "ready":
            raise RuntimeError("notification recorder did not start")

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(bus)
        self.system_bus = bus.stdout.readline().strip()
        bus.stdout.close()
        if not self.system_bus:
            raise RuntimeError("private system bus did not start")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus

        self.http = CountingServer()

        self.launches = 0
        self.start_app()

    def start_app(self):
        """Starts the application through the driver (again, after a quit)."""
        self.launches += 1
        self.launch = start_session(ARGS.app, ["--automation", "--test-config", self.test_config], ARGS.artifacts,
                                    self.launches)
        self.driver = self.launch.driver
        # Bounded waits, generous for a loaded CI machine. No test loads a
        # page through the driver that is refused (that would wait it out).
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(60)
        self.wait_until_ready()

    def wait_until_ready(self, timeout=90):
        wait_page_ready(self.launch, "return document.readyState === 'complete' && !!window.nimbrel;", timeout)

    def close(self):
        try:
            self.driver.quit()
        except Exception as e:  # the app may already be gone
            print("driver quit:", e, file=sys.stderr)
        self.http.server.shutdown()
        self.http.server.server_close()
        for p in self.procs:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)


FIX = None


def setUpModule():
    global FIX
    FIX = Fixture()


def tearDownModule():
    if FIX:
        FIX.close()
    check_sanitizer_reports(ARGS.artifacts)


class PageTest(unittest.TestCase):
    @property
    def d(self):
        return FIX.driver

    def invoke(self, name, args=None):
        """Returns ["ok", value] or ["err", text]; the rejection must be a string."""
        return self.d.execute_script(
            "return window.nimbrel.invoke(arguments[0], arguments[1]).then("
            "v => ['ok', v], e => [typeof e === 'string' ? 'err' : 'err-not-text', String(e)]);",
            name, args if args is not None else {})

    def ok(self, name, args=None):
        kind, value = self.invoke(name, args)
        self.assertEqual(kind, "ok", value)
        return value

    def load_image(self, url):
        return self.d.execute_async_script(
            "const done = arguments[arguments.length - 1]; const img = new Image();"
            "img.onload = () => done('load'); img.onerror = () => done('error'); img.src = arguments[0];", url)


class T1Window(PageTest):
    def test_embedded_page_loads_in_the_800_by_700_window(self):
        self.assertEqual(self.d.title, "Nimbrel")
        self.assertEqual(self.d.current_url, "app://main/index.html")
        size = self.d.get_window_size()
        self.assertEqual((size["width"], size["height"]), (800, 700))
        served = self.ok("test_page_requests")
        self.assertIn("app://main/app.js", served)
        self.assertIn("app://main/style.css", served)
        self.assertTrue(self.d.execute_script(
            "return [...document.styleSheets].some(s => s.href === 'app://main/style.css' && s.cssRules.length > 0);"))
        self.assertTrue(self.d.execute_script("return isSecureContext;"))

    def test_the_app_runs_my_identity_from_its_fresh_data_folder(self):
        identities = os.path.join(FIX.data_dir, "identities")
        folders = os.listdir(identities)
        self.assertEqual(len(folders), 1, folders)
        self.assertTrue(os.path.isfile(os.path.join(identities, folders[0], "identity.key")))
        with open(os.path.join(identities, folders[0], "meta.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["display_name"], "My Identity")
        with open(os.path.join(FIX.data_dir, "active_identity"), encoding="utf-8") as f:
            self.assertEqual(f.read().strip(), folders[0])
        # Commands reach the node the start opened.
        personas = self.ok("list_posting_identities")
        self.assertGreaterEqual(len(personas), 1, personas)

    def test_screenshot_is_saved_and_not_blank(self):
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        path = os.path.join(ARGS.artifacts, "window.png")

        def colours():
            # Let the page paint first: fonts loaded, two frames drawn.
            self.d.execute_script("await document.fonts.ready;"
                                  "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
            self.assertTrue(self.d.save_screenshot(path))
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
            self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (800, 700))
            pixels = pixbuf.get_pixels()
            step = pixbuf.get_n_channels()
            return len(set(pixels[i:i + 3] for i in range(0, len(pixels), step)))

        self.assertGreater(wait_for(lambda: colours() > 2 and colours(), timeout=20, step=0.5), 2)


class T2Bridge(PageTest):
    def test_values_round_trip(self):
        value = {"nested": {"list": [1, 2.5, None, True, "é \u2028 \"q\""], "empty": {}}, "n": -3}
        self.assertEqual(self.ok("test_echo", {"value": value}), value)
        self.assertIsNone(self.ok("test_echo", {}))
        self.assertIsNone(self.ok("test_echo"))
        # Objects and arrays cross as JSON text: a text that reads as JSON
        # stays a text, a list of one text stays that list.
        for value in ('["x"]', ["x"], ['["x"]'], [], {}, "{}", [[]]):
            self.assertEqual(self.ok("test_echo", {"value": value}), value)
        # Arguments of many values cross as JSON text, by the same rules.
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_echo', {value: {list: Array.from({length: 40}, (_, i) => 'v' + i),"
            " n: 2 ** 60 + 2 ** 10, s: 'a\\u0000b', f: 0.5, u: undefined, nan: NaN}});"),
            {"list": ["v%d" % i for i in range(40)], "n": 2 ** 60 + 2 ** 10, "s": "a\u0000b",
             "f": 0.5, "nan": None})
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_u64_text', {count: 2 ** 64 - 2048,"
            " ignored: Array.from({length: 40}, (_, i) => i)}).then(v => v, e => 'err ' + e);"), str(2 ** 64 - 2048))
        # Plain-data rules: undefined members dropped, non-finite numbers null, integers kept exact.
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_echo', {value: {a: undefined, b: NaN, c: 2 ** 53, d: -7, e: 0.5}});"),
            {"b": None, "c": 2 ** 53, "d": -7, "e": 0.5})
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_types', {text: 'x', count: 2 ** 53});"),
            {"text": "x", "count": 2 ** 53, "small": None, "flag": None, "list": None, "pairs": None})
        # Whole numbers past 2^53 reach the command exactly, up to the largest
        # one a page number can hold below 2^64; 2^64 itself is out of range.
        # (The answer is a page number again, so the command reports the
        # decimal text it received.)
        self.assertEqual(self.invoke("test_u64_text", {"count": 2 ** 60 + 2 ** 10}), ["ok", str(2 ** 60 + 2 ** 10)])
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_u64_text', {count: 2 ** 64 - 2048});"), str(2 ** 64 - 2048))
        kind, text = self.d.execute_script(
            "return window.nimbrel.invoke('test_u64_text', {count: 2 ** 64}).then(v => ['ok', v], e => ['err', e]);")
        self.assertEqual(kind, "err")
        self.assertIn("expected u64", text)
        self.assertEqual(self.d.execute_script("return window.nimbrel.invoke('test_echo', {value: 'a\\u0000b'});"),
                         "a\u0000b")
        # A text cut inside a character (a lone surrogate) arrives whole, the
        # broken half replaced, in values and in keys alike.
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_echo', {value: ['a\\ud83db', {['k\\ude00']: '\\udc00z'}, 'ok']});"),
            ["a\ufffdb", {"k\ufffd": "\ufffdz"}, "ok"])
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_echo\\ud800', {}).then(v => 'resolved', e => e);"),
            "Command test_echo\ufffd not found")

    def test_values_that_are_not_data_are_refused(self):
        for value in ("() => 1", "Symbol('s')", "10n", "[1, [2, () => 3]]"):
            self.assertEqual(self.d.execute_script(
                "return window.nimbrel.invoke('test_echo', {value: %s}).then(v => 'resolved', e => e);" % value),
                "arguments are not plain data", value)
        self.assertEqual(self.d.execute_script(
            "const a = {}; a.self = a; return window.nimbrel.invoke('test_echo', {value: a})"
            ".then(v => 'resolved', e => e);"), "arguments nest too deeply")

    def test_raw_bytes_arrive_as_a_bytes_payload(self):
        expected = ("invalid args `text` for command `test_types`: command test_types expected a value for key "
                    "text but the IPC call used a bytes payload")
        for payload in ("new Uint8Array([1, 2, 3])", "new Uint8Array([1, 2, 3]).buffer",
                        "new DataView(new ArrayBuffer(4))", "new Float64Array(2)"):
            self.assertEqual(self.d.execute_script(
                "return window.nimbrel.invoke('test_types', %s).then(v => ['ok', v], e => ['err', e]);" % payload),
                ["err", expected], payload)
        # Bytes inside an object are plain data of another form.
        self.assertEqual(self.d.execute_script(
            "return window.nimbrel.invoke('test_types', {text: new Uint8Array([1])}).then(v => 'ok', e => e);"),
            "invalid args `text` for command `test_types`: invalid type: map, expected a string")

    def test_errors_arrive_as_rejections_with_their_text(self):
        self.assertEqual(self.invoke("test_fail", {"message": "post_id must be 32 bytes"}),
                         ["err", "post_id must be 32 bytes"])
        self.assertEqual(self.invoke("no_such_command", {}), ["err", "Command no_such_command not found"])
        self.assertEqual(self.invoke("test_types", {}),
                         ["err", "invalid args `text` for command `test_types`: "
                                 "command test_types missing required key text"])
        self.assertEqual(self.invoke("test_types", {"text": "a", "count": 20.5}),
                         ["err", "invalid args `count` for command `test_types`: "
                                 "invalid type: floating point `20.5`, expected u64"])

    def test_answers_come_in_the_order_commands_finish(self):
        order = self.d.execute_script(
            "const out = []; const b = window.nimbrel;"
            "await Promise.all([b.invoke('test_sleep', {ms: 1500, value: 'slow'}).then(v => out.push(v)),"
            "                   b.invoke('test_sleep', {ms: 0, value: 'fast'}).then(v => out.push(v))]);"
            "return out;")
        self.assertEqual(order, ["fast", "slow"])

    def test_many_outstanding_calls_each_get_their_answer(self):
        wrong = self.d.execute_script(
            "const calls = []; for (let i = 0; i < 500; i++) calls.push(window.nimbrel.invoke("
            "  i % 2 ? 'test_echo' : 'test_sleep', {ms: i % 5, value: i}));"
            "const got = await Promise.all(calls); return got.filter((v, i) => v !== i).length;")
        self.assertEqual(wrong, 0)

    def test_ten_mebibyte_argument_arrives_whole(self):
        length = self.d.execute_script(
            "return window.nimbrel.invoke('test_length', {data: 'é'.repeat(5 * 1024 * 1024)});")
        self.assertEqual(length, 10 * 1024 * 1024)

    def test_dispatch_time_probe_times_each_call_or_names_the_failure(self):
        times = self.ok("test_dispatch_time", {"command": "test_sleep", "args": {"ms": 20, "value": 1}, "runs": 3})
        self.assertEqual(len(times), 3)
        self.assertTrue(all(t >= 20000 for t in times), times)  # microseconds, the sleep included
        for args, error in (({"command": "no_such", "runs": 1}, "Command no_such not found"),
                            ({"command": "test_echo", "runs": 0}, "runs must be 1 to 100000"),
                            ({"command": "test_dispatch_time", "runs": 1}, "cannot time itself"),
                            ({"command": "test_fail", "args": {"message": "boom"}, "runs": 2},
                             "test_fail failed: boom")):
            self.assertEqual(self.invoke("test_dispatch_time", args), ["err", error], args)

    def test_call_pending_across_a_reload_is_harmless(self):
        self.d.execute_script("window.nimbrel.invoke('test_sleep', {ms: 1000, value: 'late'}); return 1;")
        self.d.refresh()
        time.sleep(1.5)
        self.assertEqual(self.ok("test_echo", {"value": "after reload"}), "after reload")
        self.assertEqual(self.d.current_url, "app://main/index.html")


class T3Policy(PageTest):
    def violations_after(self, script):
        return self.d.execute_async_script(
            "const done = arguments[arguments.length - 1]; const seen = [];"
            "document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));"
            + script + "; setTimeout(() => done(seen), 800);")

    def test_policy_blocks_foreign_scripts_styles_and_requests(self):
        hits = len(FIX.http.hits)
        for src in (FIX.http.url + "/x.js", "app://evil/x.js",
                    "asset://localhost/" + FIX.app_data.replace("/", "%2F") + "%2Fmedia%2Fok.png"):
            seen = self.violations_after(
                "window.__ran = false; const s = document.createElement('script'); s.src = %s;"
                "document.head.appendChild(s)" % json.dumps(src))
            self.assertIn("script-src-elem", seen, src)
        seen = self.violations_after(
            "const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = '%s/x.css';"
            "document.head.appendChild(l); fetch('%s/f').catch(() => {});"
            "const i = new Image(); i.src = '%s/i.png';" % ((FIX.http.url,) * 3))
        self.assertTrue({"style-src-elem", "connect-src", "img-src"} <= set(seen), seen)
        self.assertEqual(len(FIX.http.hits), hits, FIX.http.hits)

    def test_inline_script_is_allowed_as_the_policy_says(self):
        ran = self.d.execute_script(
            "window.__inline = 0; const s = document.createElement('script');"
            "s.textContent = 'window.__inline = 1'; document.head.appendChild(s); return window.__inline;")
        self.assertEqual(ran, 1)

    def test_navigation_to_other_origins_is_refused(self):
        hits = len(FIX.http.hits)
        self.d.execute_script("window.__marker = 'still here';")
        for target in (FIX.http.url + "/nav", "app://other/index.html", "data:text/html,<p>x</p>",
                       "asset://localhost/%2Fetc%2Fhostname"):
            self.d.execute_script("location.href = arguments[0];", target)
            time.sleep(0.5)
            self.assertEqual(self.d.current_url, "app://main/index.html", target)
            self.assertEqual(self.d.execute_script("return window.__marker;"), "still here", target)
        self.d.execute_script(
            "const a = document.createElement('a'); a.href = arguments[0]; document.body.appendChild(a); a.click();",
            FIX.http.url + "/link")
        time.sleep(0.5)
        self.assertEqual(self.d.current_url, "app://main/index.html")
        self.assertEqual(len(FIX.http.hits), hits, FIX.http.hits)

    def test_no_new_window_opens(self):
        hits = len(FIX.http.hits)
        opened = self.d.execute_script(
            "return [window.open(arguments[0]) === null, window.open('app://main/index.html') === null];",
            FIX.http.url + "/win")
        self.assertEqual(opened, [True, True])
        self.d.execute_script(
            "const a = document.createElement('a'); a.href = 'app://main/index.html'; a.target = '_blank';"
            "document.body.appendChild(a); a.click();")
        time.sleep(0.5)
        self.assertEqual(len(self.d.window_handles), 1)
        self.assertEqual(len(FIX.http.hits), hits)

    def test_a_child_frame_cannot_reach_the_bridge(self):
        hits = len(FIX.http.hits)
        # The page itself keeps calling the bridge: a frame's call is told by
        # what it would do (a notification from the frame).
        self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "for (const src of ['app://main/index.html?frame=1', arguments[0]]) {"
            "  const f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }"
            "const f = document.createElement('iframe');"
            "f.srcdoc = '<script>for (const h of [\"nimbrel\", \"nimbrel_notify\"]) {"
            "  try { window.webkit.messageHandlers[h].postMessage(h === \"nimbrel\""
            "    ? [\"test_notify\", {title: \"from a frame\", body: \"\"}]"
            "    : [\"send\", {title: \"from a frame\", body: \"\"}]); } catch (e) {} }</scr'"
            "  + 'ipt>';"
            "document.body.appendChild(f); setTimeout(done, 1000);", FIX.http.url + "/frame")
        self.ok("test_notify", {"title": "from the page", "body": ""})
        self.assertTrue(wait_for(lambda: "from the page" in read_text(FIX.notify_log)))
        self.assertNotIn("from a frame", read_text(FIX.notify_log))
        self.assertFalse([u for u in self.ok("test_page_requests") if "frame=1" in u])
        self.assertEqual(len(FIX.http.hits), hits)
        bridge_in_frames = self.d.execute_script(
            "return [...document.querySelectorAll('iframe')].map(f => {"
            "  try { return !!(f.contentWindow.nimbrel); } catch (e) { return false; } });")
        self.assertEqual(bridge_in_frames, [False, False, False])


class T4Assets(PageTest):
    def url(self, path):
        return self.d.execute_script("return window.nimbrel.convertFileSrc(arguments[0]);", path)

    def test_serves_allowed_files_and_refuses_the_rest(self):
        cases = [
            (os.path.join(FIX.app_data, "media", "ok.png"), "load"),
            (os.path.join(FIX.user_share, "ok.png"), "load"),
            (os.path.join(FIX.app_data, "link-in.png"), "load"),
            (os.path.join(FIX.app_data, "media", "..", "media", "ok.png"), "error"),
            (os.path.join(FIX.app_data, "media", ".", "ok.png"), "error"),
            (os.path.join(FIX.app_data, "media", "link-out.png"), "error"),
            (os.path.join(FIX.app_data, "dir-out", "secret.png"), "error"),
            (os.path.join(FIX.outside, "secret.png"), "error"),
            (os.path.join(FIX.app_data + "-evil", "x.png"), "error"),
            (os.path.join(FIX.app_data, "identity.key"), "error"),
            (os.path.join(FIX.app_data, "media"), "error"),
            (os.path.join(FIX.app_data, "media", "missing.png"), "error"),
            (os.path.join(FIX.app_data, "media", "ok.png") + "\0", "error"),
        ]
        for path, expected in cases:
            self.assertEqual(self.load_image(self.url(path)), expected, path)
        # The URL parser's own normalisation of a literal ".." gives nothing either.
        raw = "asset://localhost/" + FIX.app_data + "/media/../../../../outside/secret.png"
        self.assertEqual(self.load_image(raw), "error")


class T5Platform(PageTest):
    def test_notification_reaches_the_session_service(self):
        self.assertIsNone(self.ok("test_notify", {"title": "New message", "body": "Hi & <b>there</b>"}))
        lines = wait_for(lambda: read_text(FIX.notify_log).splitlines())
        self.assertTrue(lines)
        self.assertEqual(json.loads(lines[-1]),
                         {"app_name": "Nimbrel", "summary": "New message", "body": "Hi & <b>there</b>",
                          "replaces_id": 0, "id": json.loads(lines[-1])["id"]})

    def test_links_open_only_as_http_in_the_browser(self):
        url = "https://example.invalid/p?a=1&b='x'\"; touch /tmp/nimbrel-pwned"
        self.assertIsNone(self.ok("test_open_url", {"url": url}))
        self.assertIsNone(self.ok("test_open_url", {"url": "http://127.0.0.1:1/"}))
        got = wait_for(lambda: len(read_text(FIX.url_log).splitlines()) >= 2)
        self.assertTrue(got)
        self.assertEqual(sorted(read_text(FIX.url_log).splitlines()), sorted([url, "http://127.0.0.1:1/"]))
        self.assertFalse(os.path.exists("/tmp/nimbrel-pwned"))
        for bad in ("ftp://example.invalid/", "HTTPS://example.invalid/", " https://example.invalid/",
                    "file:///etc/passwd", "javascript:alert(1)", "example.invalid"):
            self.assertEqual(self.invoke("test_open_url", {"url": bad}), ["err", "only http(s) urls are allowed"])

    def test_open_url_external_hands_the_address_over_and_answers_at_once(self):
        hold = FIX.url_log + ".hold"
        urls = ["https://", "https://example.invalid/a?b=1&c=^2&d='q'\"e", "http://127.0.0.1:1/x y"]
        seen = len(read_text(FIX.url_log).splitlines())
        with open(hold, "w"):
            pass
        try:
            # Answered while the browser is held back from finishing.
            for url in urls:
                self.assertEqual(self.invoke("open_url_external", {"url": url}), ["ok", None], url)
            self.assertEqual(len(read_text(FIX.url_log).splitlines()), seen)
        finally:
            os.remove(hold)
        got = wait_for(lambda: len(read_text(FIX.url_log).splitlines()) >= seen + len(urls))
        self.assertTrue(got)
        self.assertEqual(sorted(read_text(FIX.url_log).splitlines()[seen:]), sorted(urls))
        for bad in ("HTTPS://example.invalid/", "Http://example.invalid/", "ftp://example.invalid/",
                    "file:///etc/passwd", "mailto:a@example.invalid", " https://example.invalid/",
                    "example.invalid", "https:/example.invalid", ""):
            self.assertEqual(self.invoke("open_url_external", {"url": bad}),
                             ["err", "only http(s) urls are allowed"], bad)
        self.assertEqual(len(read_text(FIX.url_log).splitlines()), seen + len(urls))

    def test_resume_signal_on_the_system_bus(self):
        import dbus
        bus = dbus.bus.BusConnection(FIX.system_bus)
        bus.request_name("org.freedesktop.login1")
        start = self.ok("test_resume_count")

        def emit(sleeping):
            msg = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                              "PrepareForSleep")
            msg.append(sleeping, signature="b")
            bus.send_message(msg)
            bus.flush()

        emit(True)
        time.sleep(0.5)
        self.assertEqual(self.ok("test_resume_count"), start)
        emit(False)
        self.assertTrue(wait_for(lambda: self.ok("test_resume_count") == start + 1, timeout=20))
        # Another sender on the bus cannot fake a resume.
        impostor = dbus.bus.BusConnection(FIX.system_bus)
        msg = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          "PrepareForSleep")
        msg.append(False, signature="b")
        impostor.send_message(msg)
        impostor.flush()
        time.sleep(0.5)
        self.assertEqual(self.ok("test_resume_count"), start + 1)
        bus.close()
        impostor.close()


class T5Notifications(PageTest):
    """The shell's notification service, as the page reaches it."""

    def entries(self):
        return [json.loads(line) for line in read_text(FIX.notify_log).splitlines()]

    def wait_entries(self, count):
        self.assertTrue(wait_for(lambda: len(self.entries()) >= count), "the service got %d calls" % count)
        return self.entries()

    def service(self, script, *args):
        return self.d.execute_script(
            "const n = window.nimbrel.notification;" + script, *args)

    def setUp(self):
        open(FIX.notify_log, "w").close()

    def test_permission_is_granted(self):
        self.assertEqual(self.service("return [await n.isPermissionGranted(), await n.requestPermission()];"),
                         [True, "granted"])

    def test_a_shown_id_is_replaced_and_removal_closes_it(self):
        self.service("return n.sendNotification({title: 'Ann', body: 'one', channelId: 'default', id: 42});")
        first = self.wait_entries(1)[0]
        self.assertEqual((first["summary"], first["body"], first["replaces_id"]), ("Ann", "one", 0))
        self.service("return n.sendNotification({title: 'Ann', body: 'two', channelId: 'default', id: 42});")
        second = self.wait_entries(2)[1]
        self.assertEqual((second["body"], second["replaces_id"]), ("two", first["id"]))
        # Another id is a notification of its own; one without an id too.
        self.service("return n.sendNotification({title: 'Bo', body: 'x', id: 7});")
        self.service("return n.sendNotification({title: 'Cy', body: 'y'});")
        self.assertEqual([e["replaces_id"] for e in self.wait_entries(4)[2:]], [0, 0])
        self.service("return n.removeActive([{id: 42}, {id: 99}]);")
        self.assertEqual(self.wait_entries(5)[4], {"close": first["id"]})
        # A removed id starts afresh.
        self.service("return n.sendNotification({title: 'Ann', body: 'three', id: 42});")
        self.assertEqual(self.wait_entries(6)[5]["replaces_id"], 0)
        time.sleep(0.3)
        self.assertEqual(len(self.entries()), 6, "an unknown id closes nothing")

    def test_ids_kept_are_bounded(self):
        # 256 ids are kept: after 257 new ones (none sent before) the first is
        # forgotten and sent anew, while the last is still replaced.
        ids = list(range(1000, 1257))
        for start in range(0, len(ids), 30):
            batch = ids[start:start + 30]
            self.service("for (const id of arguments[0]) await n.sendNotification({title: 't', body: String(id), id});",
                         batch)
            self.wait_entries(start + len(batch))
        by_body = {e["body"]: e["id"] for e in self.entries()}
        self.service("await n.sendNotification({title: 't', body: 'again last', id: 1256});"
                     "await n.sendNotification({title: 't', body: 'again first', id: 1000});")
        last = self.wait_entries(259)[257:]
        self.assertEqual([(e["body"], e["replaces_id"]) for e in last],
                         [("again last", by_body["1256"]), ("again first", 0)])

    def test_malformed_calls_are_refused(self):
        self.assertEqual(self.service("return n.sendNotification({title: 't', body: 'b', id: -1})"
                                      ".then(() => 'sent', e => e);"),
                         "a notification id is a whole number below 2^32")
        self.assertEqual(self.service("return window.webkit.messageHandlers.nimbrel_notify.postMessage(['x', {}])"
                                      ".then(() => 'sent', e => e.message);"), "unknown notification operation")

    def test_bodies_are_plain_text(self):
        text = "Hi & <b>there</b>"
        for markup, body, nid in ((False, text, 5), (True, "Hi &amp; &lt;b&gt;there&lt;/b&gt;", 6)):
            with self.subTest(markup=markup):
                open(FIX.notify_log, "w").close()
                flag = FIX.notify_log + ".markup"
                if markup:
                    open(flag, "w").close()
                try:
                    self.service("return n.sendNotification({title: arguments[0], body: arguments[0], id: arguments[1]});",
                                 text, nid)
                    # The notifier's other road (send_notification) alike.
                    self.assertIsNone(self.ok("test_notify", {"title": text, "body": text}))
                    got = self.wait_entries(2)
                    self.assertEqual([(e["summary"], e["body"]) for e in got], [(text, body), (text, body)])
                finally:
                    if os.path.exists(flag):
                        os.remove(flag)


class T6Dialogs(PageTest):
    """Native dialogs, answered by keystrokes sent to the dialog's X window."""

    def start(self, command, args):
        self.d.execute_script(
            "window.__dialog = null; window.nimbrel.invoke(arguments[0], arguments[1])"
            ".then(v => window.__dialog = ['ok', v], e => window.__dialog = ['err', String(e)]);", command, args)

    def dialog_window(self, title):
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^%s$" % title],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(found.returncode, 0, "no dialog titled %r" % title)
        window = found.stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        return window

    def keys(self, *args):
        subprocess.run(["xdotool"] + list(args), check=True, timeout=30)

    def answer(self):
        return wait_for(lambda: self.d.execute_script("return window.__dialog;"), timeout=30, step=0.2)

    def test_open_dialog_answers_the_chosen_file_or_null(self):
        chosen = os.path.join(FIX.tmp, "export.zip")
        with open(chosen, "wb") as f:
            f.write(b"PK")
        args = {"title": "Select export ZIP", "filterName": "ZIP files", "filterExt": ["zip"]}
        self.start("test_pick_file", args)
        self.dialog_window("Select export ZIP")
        self.keys("key", "Escape")
        self.assertEqual(self.answer(), ["ok", None])

        self.start("test_pick_file", args)
        self.dialog_window("Select export ZIP")
        self.keys("key", "ctrl+l")
        time.sleep(0.3)
        self.keys("type", "--delay", "10", chosen)
        time.sleep(0.3)
        self.keys("key", "Return")
        self.assertEqual(self.answer(), ["ok", chosen])

    def test_folder_and_save_dialogs(self):
        self.start("test_pick_folder", {"title": "Choose export folder"})
        self.dialog_window("Choose export folder")
        self.keys("key", "Escape")
        self.assertEqual(self.answer(), ["ok", None])

        target = os.path.join(FIX.tmp, "saved.bin")
        self.start("test_save_file", {"title": "Save attachment", "name": "picture.png"})
        self.dialog_window("Save attachment")
        self.keys("key", "ctrl+a")
        self.keys("type", "--delay", "10", target)
        time.sleep(0.3)
        self.keys("key", "Return")
        self.assertEqual(self.answer(), ["ok", target])


class T8Persistence(PageTest):
    def test_page_storage_survives_a_restart(self):
        self.d.execute_script("localStorage.setItem('text_size', 'large');")
        # The application also ends cleanly with calls still running.
        self.d.execute_script(
            "window.__answered = 0; for (let i = 0; i < 20; i++)"
            "  window.nimbrel.invoke('test_sleep', {ms: i % 2 ? 60000 : 0, value: i}).then(() => window.__answered++);")
        self.assertTrue(wait_for(lambda: self.d.execute_script("return window.__answered;") == 10, timeout=60))
        first = FIX.launch
        self.d.quit()
        self.assertTrue(wait_for(lambda: first.exit_status() is not None, timeout=60))
        self.assertEqual(first.exit_status(), 0, tail(first.log_path))
        # The ten calls still running were answered while the page was there.
        # The window is shared with the suite's earlier tests, whose calls may
        # still be running too: the count covers this test's ten at least.
        counts = [int(n) for n in re.findall(r"(\d+) calls still running rejected as the window closed",
                                             read_text(first.log_path))]
        self.assertEqual(len(counts), 1, tail(first.log_path))
        self.assertGreaterEqual(counts[0], 10, tail(first.log_path))
        FIX.start_app()
        self.assertEqual(self.d.execute_script("return localStorage.getItem('text_size');"), "large")
        self.assertTrue(os.path.isdir(os.path.join(FIX.app_data, "webview")))


class T9Stalls(PageTest):
    """Last: leaves the notifier waiting on a silent service."""

    def test_a_silent_notification_service_does_not_stall_the_window(self):
        open(FIX.notify_log + ".hang", "w").close()
        self.assertIsNone(self.ok("test_notify", {"title": "held", "body": "held"}))
        wait_for(lambda: "held" in read_text(FIX.notify_log))
        start = time.monotonic()
        for i in range(20):
            self.assertEqual(self.ok("test_echo", {"value": i}), i)
        self.assertIsNone(self.ok("test_notify", {"title": "queued", "body": "queued"}))
        # A blocked window would wait out the bus's 25 s call limit.
        self.assertLess(time.monotonic() - start, 10.0)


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
