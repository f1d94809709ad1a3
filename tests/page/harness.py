"""The page suites' harness: one page host (the application's shell without a
node, whose bridge is the routed stand-in of stub/stub.js) driven by
WebKitWebDriver under Xvfb, reused by every test of a suite; each test sets
its routes and clock and reloads the page.

A suite is a file of PageCase classes ending in `harness.main()`; ctest runs
it as
    <suite>.py --host <page host> --stub <stub.js> --helpers <helpers.js>
               --modules <frontend/node_modules> --artifacts <dir>

Every test is guarded: a policy violation, an uncaught exception, an
unhandled rejection or a call the command table refuses, from document start
to the end of the test, fails it.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import ElementClickInterceptedException
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.wait import WebDriverWait

import records
from session import read_qr_codes, start_session, wait_page_ready

ARGS = None
HOST = None

# The longest step of fake time one driver script takes (its time-out is 60 s
# of page time).
TICK_STEP_MS = 20000

# A test that takes longer is named on the error output: the suite as a whole
# must stay inside its ctest time-out on a loaded machine.
SLOW_TEST_S = 20

# The fake clock's start: 2026-03-02 10:00:00 UTC, a Monday.
DEFAULT_NOW = 1772445600000

# Texts that must stay texts wherever the page shows them. Each one that
# would run raises window.__hostileRan.
HOSTILE = [
    '<b>bold</b><script>window.__hostileRan++</script>',
    'both "double" and \'single\' quotes',
    '</script><script>window.__hostileRan++</script>',
    '${window.__hostileRan++}',
    '<img src=x onerror="window.__hostileRan++">',
    'javascript:window.__hostileRan++',
    'already &lt;b&gt; &amp;amp; &#39; held',
    '\u202eright to left',
    'w' * 10000,
]


# The page's palette: the colours its styling is given, as "#rrggbb" (axe's
# form). The muted greys run from #778 to #aab.
PALETTE = {
    "#" + "".join(c * 2 for c in short) if len(short) == 3 else "#" + short
    for short in (
        "0a0a1a", "e0e0e0", "7fdbca", "16213e", "262640", "333", "1a1a2e", "0f3460", "1a5276", "aab", "444",
        "1e2040", "ccd", "e74c3c", "553333", "3a1a1a", "e2b93d", "5b8def", "3b82f6", "fff", "778", "889", "99a",
        "667", "dde", "888", "999", "555", "222", "f1c40f", "22c55e", "2a2a40", "0f2a26", "c0392b", "1a3a3a",
        "000",
        # The screens' own: Messages, People, Settings, the diagnostics and the wizards.
        "666", "f0a", "bbc", "556", "7fc4db", "1a3a2e", "1a2e3a", "2a2a1e", "12122a", "1a1a30", "5ba3d9",
        "1a3050", "5bb8b8", "1a3838", "d96060", "d9b35b", "3a3010", "252530", "b87fd9", "2a1a3a", "111",
        # The log's warning and error tints over its background.
        "1c1a2c", "22182e",
        # The post cards' engagement bar and threads, and the persona pills.
        "2a2a4a", "3a3a5a", "ccc", "ddd", "777", "2a2a3e", "aaa", "0a0a1f")
}


def palette_pair(colours):
    """Whether an axe contrast finding is between two colours of PALETTE."""
    fg, bg = (colours or {}).get("fgColor"), (colours or {}).get("bgColor")
    return bool(fg and bg) and fg.lower() in PALETTE and bg.lower() in PALETTE


def frame_routes(**overrides):
    """Answers for what the page frame calls at start, overridable by name."""
    routes = {
        "get_node_info": records.node_info(displayName="Ann"),
        "get_network_summary": records.network_summary(),
        "get_badge_counts": records.badge_counts(),
        "list_identities": [records.identity_info()],
        "set_display_name": records.profile(displayName="Ann"),
        "clear_duplicate_flag": None,
        "send_notification": None,
    }
    routes.update(overrides)
    return [{"name": name, "answers": [{"value": value}]} for name, value in routes.items()]


def java_hash(text):
    """h = h * 31 + unit over UTF-16 code units, in 32-bit signed arithmetic,
    then the absolute value: computed here independently of the page."""
    data = text.encode("utf-16-le")
    h = 0
    for i in range(0, len(data), 2):
        h = (h * 31 + int.from_bytes(data[i:i + 2], "little")) & 0xFFFFFFFF
    if h >= 2 ** 31:
        h -= 2 ** 32
    return abs(h)


def held(name):
    return {"name": name, "answers": [{"held": True}]}


def failing(name, text="not ready", then=None):
    answers = [{"error": text}]
    if then is not None:
        answers.append({"value": then})
    return {"name": name, "answers": answers}


def screen_hooks(case):
    """The screens' hooks the runtime called (the popover's own left out:
    every tab switch closes the popover; the registered loads, "@" names,
    too)."""
    return [(h["name"], h["args"]) for h in case.js("return window.__stub.hooks();")
            if h["name"] != "forgetDiagnostics" and not h["name"].startswith("@")]


def routes_with(*extra, **values):
    """The frame's routes, with `extra` routes added last (they win)."""
    return frame_routes(**values) + list(extra)


class PageHost:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="nimbrel-pages-")
        home = os.path.join(self.tmp, "home")
        for d in (".local/share", ".config", ".cache"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        os.environ.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        os.environ.pop("WAYLAND_DISPLAY", None)
        # The host's application-data folder, inside its asset scope: files a
        # test puts there load by their asset address.
        self.app_data = os.path.join(home, ".local", "share", "net.nimbrel.desktop")
        os.makedirs(self.app_data, exist_ok=True)
        os.makedirs(ARGS.artifacts, exist_ok=True)
        with open(ARGS.helpers, encoding="utf-8") as f:
            self.helpers_js = f.read()
        with open(os.path.join(ARGS.modules, "axe-core", "axe.min.js"), encoding="utf-8") as f:
            self.axe_js = f.read()
        self.launch = start_session(ARGS.host, ["--stub", ARGS.stub], ARGS.artifacts, 1)
        self.driver = self.launch.driver
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(60)
        self.size = tuple(self.driver.get_window_size().values())
        self.wait_ready(90)

    def wait_ready(self, timeout=30, loads=None):
        """A page whose stand-in is in place and loaded; after a reload, the
        new page (the stand-in counts its loads since the test's set-up)."""
        condition = "document.readyState === 'complete' && !!window.__stub"
        if loads is not None:
            condition += " && window.__stub.loads() === %d" % loads
        wait_page_ready(self.launch, "return " + condition + ";", timeout)

    def close(self):
        try:
            self.driver.quit()
        except Exception as e:  # the host may already be gone
            print("driver quit:", e, file=sys.stderr)
        shutil.rmtree(self.tmp, ignore_errors=True)


class PageCase(unittest.TestCase):
    """A test on a freshly loaded page. Call open_page first."""

    maxDiff = None

    @property
    def d(self):
        return HOST.driver

    def setUp(self):
        self.guarded = False
        self.expected_faults = []
        self.started = time.monotonic()

    def tearDown(self):
        took = time.monotonic() - self.started
        if took > SLOW_TEST_S:
            print("page suite: %s took %.0f s" % (self.id(), took), file=sys.stderr)
        if not self.guarded:
            return
        faults = self.js("return window.__stub ? window.__stub.faults() : [{kind: 'stub', detail: 'gone'}];")
        faults = [f for f in faults if not any(e in f["detail"] for e in self.expected_faults)]
        self.assertEqual(faults, [], "the page reported faults")
        self.assertEqual(self.js("return window.__hostileRan;"), 0, "hostile text ran")

    # Loading.
    def open_page(self, routes=None, clock_ms=DEFAULT_NOW, shell_notifications=None, web_notification=None,
                  size=(800, 700)):
        """Routes are a list of {"name", "answers", "when"}; clock_ms None
        keeps the real clock."""
        if HOST.size != size:
            HOST.driver.set_window_size(*size)
            HOST.size = size
        config = {"routes": frame_routes() if routes is None else routes, "clockMs": clock_ms,
                  "shellNotifications": shell_notifications, "webNotification": web_notification}
        # One round trip: on a loaded machine each costs.
        self.js("window.__stub.setup(arguments[0]); location.reload();", config)
        HOST.wait_ready(loads=1)
        self.guarded = True

    def reload(self):
        loads = self.js("location.reload(); return window.__stub.loads();")
        HOST.wait_ready(loads=loads + 1)

    # The page.
    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def tick(self, ms):
        """Moves the fake clock on, running what falls due (and the promises
        they settle) on the way. The driver times its scripts with the page's
        own timers, so a script must not move the clock by as much as the
        script time-out: the clock moves in steps of at most TICK_STEP_MS."""
        now = None
        while True:
            step = min(ms, TICK_STEP_MS)
            now = self.js("return await window.__stub.tick(arguments[0]);", step)
            ms -= step
            if ms <= 0:
                return now

    def jump(self, ms):
        """Moves the fake clock's time on by `ms` without firing the timers
        that fall due on the way (each keeps its own delay)."""
        return self.js("return window.__stub.jump(arguments[0]);", ms)

    def settle(self):
        self.js("await window.__stub.settle();")

    def route(self, name, answers, when=None):
        if not isinstance(answers, list):
            answers = [answers]
        self.js("window.__stub.route(arguments[0], arguments[1], arguments[2]);", name, answers, when)

    def release(self, name, answer):
        return self.js("return window.__stub.release(arguments[0], arguments[1]);", name, answer)

    def calls(self, name=None):
        return self.js("return window.__stub.calls(arguments[0]);", name)

    def clear_calls(self):
        self.js("window.__stub.clearCalls();")

    def console(self):
        return self.js("return window.__stub.console();")

    def notifications(self):
        return self.js("return window.__stub.notifications();")

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;",
                       element_id)

    def classes(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? [...e.classList] : null;",
                       element_id)

    def shown(self, selector):
        """Whether the first element matching `selector` takes up space."""
        return self.js(
            "const e = document.querySelector(arguments[0]);"
            "return !!e && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0;", selector)

    def finish_animations(self):
        """Waits for every running animation and transition that ends: they
        run on the engine's own clock, not the page's fake one."""
        self.js("await Promise.all(document.getAnimations().filter(a =>"
                "  a.effect && a.effect.getComputedTiming().endTime !== Infinity).map(a => a.finished.catch(() => {})));")

    def click(self, selector):
        """A real click through the driver, as a person's, on the page at
        rest: the driver aims at where the element is when it is asked, so a
        card still sliding into place could be missed. A click the driver
        finds covered fails naming what lay on top of the element."""
        self.finish_animations()
        element = self.d.find_element("css selector", selector)
        try:
            element.click()
        except ElementClickInterceptedException:
            cover = self.js(
                "const e = arguments[0]; const r = e.getBoundingClientRect();"
                "const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                "const top = document.elementFromPoint(x, y);"
                "const name = (n) => n ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '')"
                " + [...n.classList].map(c => '.' + c).join('') : 'nothing';"
                "return name(top) + ' at ' + Math.round(x) + ',' + Math.round(y) + ' of '"
                " + window.innerWidth + 'x' + window.innerHeight + ', scrolled to ' + Math.round(window.scrollY);",
                element)
            raise AssertionError("click on %s intercepted; on top now: %s" % (selector, cover)) from None

    def helpers(self):
        """The page's pure helpers, in the page (window.__pageHelpers)."""
        self.js(HOST.helpers_js)

    # Accessibility.
    def axe(self, context="document"):
        """Runs axe-core on `context` (a selector or "document"): fails on a
        critical or serious violation. Low contrast between two colours of
        the page's palette (PALETTE) is the palette's own and printed only;
        any other low contrast fails."""
        if not self.js("return !!window.axe;"):
            self.js(HOST.axe_js)
        # Colours are judged at rest: a screen still fading in blends them.
        self.finish_animations()
        result = self.js(
            "const target = arguments[0] === 'document' ? document : document.querySelector(arguments[0]);"
            "const run = axe.run(target, {resultTypes: ['violations']});"
            "let done = false; run.then(() => { done = true; }, () => { done = true; });"
            "while (!done && window.__stub.now) await window.__stub.tick(50);"
            "const r = await run;"
            "return r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,"
            "  nodes: v.nodes.map(n => ({what: n.target.join(' ') + ': ' + n.failureSummary,"
            "    colours: (n.any.find(c => c.data && c.data.fgColor) || {data: {}}).data}))}));", context)
        failing = []
        for v in result:
            if v["id"] == "color-contrast":
                ours = [n for n in v["nodes"] if not palette_pair(n["colours"])]
                printed = [n["what"] for n in v["nodes"] if palette_pair(n["colours"])]
                if printed:
                    print("axe (the palette's own, not failed) %s: %s" % (v["help"], "; ".join(printed)),
                          file=sys.stderr)
                if ours:
                    failing.append(dict(v, nodes=[n["what"] for n in ours]))
            elif v["impact"] in ("critical", "serious"):
                failing.append(dict(v, nodes=[n["what"] for n in v["nodes"]]))
        self.assertEqual(failing, [], "axe found violations")

    # Screenshots and the clipboard.
    def screenshot(self, name):
        path = os.path.join(ARGS.artifacts, name + ".png")
        self.assertTrue(self.d.save_screenshot(path))
        return path

    def read_qr(self, name, selector):
        """The text zbarimg reads from each element matching `selector`, in
        document order, from one screenshot of the whole window."""
        return read_qr_codes(self.d, os.path.join(ARGS.artifacts, name + ".png"), selector)

    # The page's confirm and prompt dialogs, answered through the driver. The
    # page waits in the dialog, so it must be opened by a driver action (a
    # click), never from inside a script the test waits for.
    def wait_alert(self, timeout=30):
        """The page's open dialog, waited for: after one is answered, the
        page's script goes on and opens the next one a moment later."""
        return WebDriverWait(self.d, timeout, poll_frequency=0.05).until(expected_conditions.alert_is_present())

    def alert_text(self):
        return self.wait_alert().text

    def answer_alert(self, accept=True, typed=None):
        """Answers the open dialog (waiting for it); returns its text."""
        alert = self.wait_alert()
        text = alert.text
        if typed is not None:
            alert.send_keys(typed)
        if accept:
            alert.accept()
        else:
            alert.dismiss()
        return text

    @staticmethod
    def clipboard():
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=30)
        return out.stdout.decode("utf-8")


def setUpModule():
    global HOST
    HOST = PageHost()


def tearDownModule():
    if HOST:
        HOST.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--host", "--stub", "--helpers", "--modules", "--artifacts"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    module = sys.modules["__main__"]
    module.setUpModule = setUpModule
    module.tearDownModule = tearDownModule
    result = unittest.main(module=module, argv=[sys.argv[0], "-v"] + rest, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


