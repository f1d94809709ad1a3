"""One real application instance for the application scenario: its own home
and XDG folders, its own session bus with a notification recorder, a URL
recorder for the browser hand-over, its node on the loopback test
configuration at an address of its own, and its driver. The page is driven
as a person drives it (clicks, typing, the driver's alert commands), and
every toast the page shows and every policy violation is recorded from each
page load on."""
import json
import os
import re
import signal
import subprocess
import sys
import time

from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                        StaleElementReferenceException, WebDriverException)
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.wait import WebDriverWait

from session import NotificationRecorder, read_qr_codes, read_text, start_session, wait_page_ready
from session import wait_for as wait

PAGE_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "page")

# Anything that crosses the network is given this long.
NETWORK_WAIT_S = 30

# Installed after every page load: each text the toast shows, each policy
# violation, in the order they came. The records live in the page's session
# storage as well, so that what came just before a reload is not lost.
WATCH = r"""
if (window.__appWatch) return;
window.__appWatch = true;
const keep = (key, item) => {
  const list = JSON.parse(sessionStorage.getItem(key) || '[]');
  list.push(item);
  sessionStorage.setItem(key, JSON.stringify(list));
};
const toast = document.getElementById('toast');
let last = null;
const seen = () => {
  const text = toast.textContent;
  if (toast.classList.contains('hidden') || text === last) return;
  last = text;
  keep('__appToasts', text);
};
new MutationObserver(() => { last = null; seen(); }).observe(toast,
  {childList: true, characterData: true, subtree: true});
new MutationObserver(seen).observe(toast, {attributes: true, attributeFilter: ['class']});
seen();
document.addEventListener('securitypolicyviolation', (e) => {
  keep('__appViolations', e.violatedDirective + ' ' + e.blockedURI);
});
"""


class Instance:
    """One application, started by `start()`, ended by `close()`."""

    def __init__(self, name, app, address, port, root, artifacts):
        self.name = name
        self.app = app
        self.address = address
        self.port = port
        self.artifacts = artifacts
        self.tmp = os.path.join(root, name)
        self.procs = []
        self.launch = None
        self.launches = 0
        home = os.path.join(self.tmp, "home")
        config = os.path.join(home, ".config")
        data_home = os.path.join(home, ".local", "share")
        for d in (config, os.path.join(data_home, "applications"), os.path.join(self.tmp, "app")):
            os.makedirs(d, exist_ok=True)
        self.home = home
        self.test_config = os.path.join(self.tmp, "test-config.json")
        with open(self.test_config, "w") as f:
            # A post reaches a follower by its pull: the pull runs every 5 s
            # and takes a follow that has not synced for 2 s as one to pull
            # again (by default four hours), so that a post crosses within a
            # wait.
            json.dump({"bind": "%s:%d" % (address, port),
                       "services": {"pull_period_secs": 5, "pull_stale_age_ms": 2000}}, f)

        # The browser hand-over goes to a recorder.
        self.url_log = os.path.join(self.tmp, "urls.txt")
        with open(os.path.join(data_home, "applications", "nimbrel-test-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=URL recorder\nNoDisplay=true\n"
                    "Exec=/usr/bin/python3 %s %s %%u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n"
                    % (os.path.join(PAGE_TESTS, "record_url.py"), self.url_log))
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=nimbrel-test-url.desktop\n"
                    "x-scheme-handler/http=nimbrel-test-url.desktop\n")

        self.env = dict(os.environ)
        self.env.update({
            "APPIMAGE": os.path.join(self.tmp, "app", "Nimbrel.AppImage"),
            "HOME": home,
            "XDG_DATA_HOME": data_home,
            "XDG_CONFIG_HOME": config,
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        for gone in ("WAYLAND_DISPLAY", "GTK_USE_PORTAL", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(gone, None)
        self.notify_log = os.path.join(self.tmp, "notifications.jsonl")
        self.recorder = None

    # Start and end.
    def start(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True, env=self.env)
        self.procs.append(bus)
        address = bus.stdout.readline().strip()
        bus.stdout.close()
        if not address:
            raise RuntimeError("%s: the session bus did not start" % self.name)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.recorder = NotificationRecorder(self.notify_log, env=self.env)
        self.recorder.start()
        self.start_app()

    def start_app(self):
        self.launches += 1
        self.launch = start_session(self.app, ["--automation", "--test-config", self.test_config], self.artifacts,
                                    "%s-%d" % (self.name, self.launches), env=self.env)
        self.d.set_page_load_timeout(30)
        self.d.set_script_timeout(60)
        # Typed text goes to the engine as it is, also a text naming a file
        # of this machine (the driver runs here; nothing is uploaded).
        self.d.file_detector = UselessFileDetector()
        self.wait_loaded(90)

    def restart_app(self):
        """Ends the application through its driver and starts it again with
        the same folders."""
        first = self.launch
        self.d.quit()
        if not wait(lambda: first.exit_status() is not None, 60):
            raise AssertionError("%s: the application did not end" % self.name)
        first.driver = None
        self.start_app()

    @property
    def d(self):
        return self.launch.driver

    def close(self):
        if self.launch and self.launch.driver:
            try:
                self.launch.driver.quit()
            except Exception as e:  # the application may be gone already
                print("%s: driver quit: %s" % (self.name, e), file=sys.stderr)
            ended = wait(lambda: self.launch.exit_status() is not None, 30)
            if not ended:
                print("%s: the application did not end with its driver" % self.name, file=sys.stderr)
        if self.recorder:
            self.recorder.stop()
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        self.procs = []

    # The page.
    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def wait_loaded(self, timeout=60):
        """Waits for a loaded page with its bridge, then watches its toasts."""
        wait_page_ready(self.launch, "return document.readyState === 'complete' && !!window.nimbrel;", timeout)
        self.js(WATCH)

    def invoke(self, name, args=None):
        """A read-only test command, through the page's bridge."""
        kind, value = self.d.execute_script(
            "return window.nimbrel.invoke(arguments[0], arguments[1]).then("
            "v => ['ok', v], e => ['err', String(e)]);", name, args or {})
        if kind != "ok":
            raise AssertionError("%s: %s failed: %s" % (self.name, name, value))
        return value

    def toasts(self):
        return json.loads(self.js("return sessionStorage.getItem('__appToasts') || '[]';"))

    def violations(self):
        return json.loads(self.js("return sessionStorage.getItem('__appViolations') || '[]';"))

    def faults(self):
        """What the page showed that fails the run."""
        bad = [t for t in self.toasts()
               if t.startswith("Error: ") or " failed: " in t or re.search(r"Command \S+ not found", t)]
        return bad + ["policy violation: " + v for v in self.violations()]

    def wait_toast(self, text, timeout=NETWORK_WAIT_S, since=0):
        """Waits until the toast showed `text` (after the first `since` records)."""
        if wait(lambda: text in self.toasts()[since:], timeout):
            return
        raise AssertionError("%s: no toast %r within %d s; toasts: %r" % (self.name, text, timeout, self.toasts()))

    def find(self, selector):
        return self.d.find_element("css selector", selector)

    def shown(self, selector):
        return bool(self.js(
            "const e = document.querySelector(arguments[0]);"
            "return !!e && getComputedStyle(e).display !== 'none' && getComputedStyle(e).visibility !== 'hidden'"
            " && e.getClientRects().length > 0;", selector))

    def wait_shown(self, selector, timeout=20):
        if not wait(lambda: self.shown(selector), timeout):
            raise AssertionError("%s: %s is not shown within %d s" % (self.name, selector, timeout))
        return self.find(selector)

    def click(self, selector, timeout=20):
        """A real click through the driver, on an element that is shown; a
        click the driver finds covered fails naming what lies on top."""
        deadline = time.monotonic() + timeout
        while True:
            self.launch.check_alive()
            try:
                element = self.find(selector)
                element.click()
                return
            except ElementClickInterceptedException:
                if time.monotonic() > deadline:
                    raise AssertionError("%s: click on %s intercepted; on top: %s"
                                         % (self.name, selector, self.on_top(selector))) from None
            except (ElementNotInteractableException, StaleElementReferenceException, WebDriverException):
                if time.monotonic() > deadline:
                    raise
            time.sleep(0.1)

    def click_element(self, element):
        try:
            element.click()
        except ElementClickInterceptedException:
            # The engine's driver at times judges an element covered just
            # after a layer closed; the element's own click is the person's.
            self.js("arguments[0].click();", element)

    def on_top(self, selector):
        return self.js(
            "const e = document.querySelector(arguments[0]); if (!e) return 'no element';"
            "const r = e.getBoundingClientRect();"
            "const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
            "return top ? top.tagName.toLowerCase() + (top.id ? '#' + top.id : '')"
            " + [...top.classList].map(c => '.' + c).join('') : 'nothing';", selector)

    def type(self, selector, text):
        element = self.wait_shown(selector)
        element.clear()
        element.send_keys(text)

    def choose_file(self, selector, path):
        """Chooses a file on the page's real file input, as the driver does
        for a person."""
        self.find(selector).send_keys(path)

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def tab(self, name):
        """Enters a screen by its tab; its loads run as they do for a person."""
        self.click('.tab[data-tab="%s"]' % name)
        if not wait(lambda: self.js("return document.getElementById('view-' + arguments[0])"
                                    ".classList.contains('active');", name), 10):
            raise AssertionError("%s: the %s screen did not open" % (self.name, name))

    def until(self, what, check, screen, timeout=NETWORK_WAIT_S, away="settings"):
        """Waits up to `timeout` for `check()` to be true on `screen`, leaving
        the screen for `away` and entering it again between looks, so that the
        screen loads anew instead of waiting for its timers."""
        deadline = time.monotonic() + timeout
        while True:
            self.launch.check_alive()
            value = check()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("%s: %s not seen within %d s" % (self.name, what, timeout))
            self.tab(away)
            time.sleep(0.5)
            self.tab(screen)
            time.sleep(0.5)

    # Dialogs of the page, answered through the driver.
    def alert(self, timeout=20):
        return WebDriverWait(self.d, timeout, poll_frequency=0.05).until(expected_conditions.alert_is_present())

    # Pictures and the clipboard.
    def settle(self):
        """Waits for the running animations that end, then for two frames:
        a picture taken then shows the page at rest."""
        self.js("await Promise.all(document.getAnimations().filter(x => x.effect"
                " && x.effect.getComputedTiming().endTime !== Infinity).map(x => x.finished.catch(() => {})));"
                "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")

    def screenshot(self, path):
        self.settle()
        if not self.d.save_screenshot(path):
            raise AssertionError("%s: no screenshot" % self.name)
        return path

    def read_qr(self, path, selector):
        self.settle()
        return read_qr_codes(self.d, path, selector)

    def clipboard(self):
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=30,
                             env=self.env)
        return out.stdout.decode("utf-8")

    def notifications(self):
        return [json.loads(line) for line in read_text(self.notify_log).splitlines() if line.strip()]
