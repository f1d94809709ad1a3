"""Starting an application under WebKitWebDriver, watched: its session, the
files in which the launcher leaves the application's output and exit status,
and bounded waits. Shared by the window tests and the page suites."""
import os
import re
import socket
import subprocess
import sys
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.remote.webdriver import WebDriver as RemoteWebDriver
from selenium.webdriver.webkitgtk.service import Service as WebKitGTKService


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


def wait_for(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(HERE, "app_launcher.py")


def free_udp_port():
    """A UDP port on 127.0.0.1 that nothing holds now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_sanitizer_reports(artifacts):
    """Fails when a log of the application or the driver in `artifacts`
    holds a sanitizer report: the application's own output lands there, also
    what it writes while it exits."""
    reported = []
    for name in sorted(os.listdir(artifacts)):
        if name.startswith(("driver-", "app-")) and name.endswith(".log"):
            text = read_text(os.path.join(artifacts, name))
            if "ERROR: AddressSanitizer" in text or re.search(r":\d+:\d+: runtime error: ", text):
                reported.append(name)
    if reported:
        raise AssertionError("sanitizer report in " + ", ".join(reported))


class NotificationRecorder:
    """The notification recorder (notification_recorder.py) on the session
    bus of `env` (this process's when None), stoppable."""

    def __init__(self, log, env=None):
        self.log = log
        self.env = env
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_recorder.py"), self.log],
                                     stdout=subprocess.PIPE, text=True, env=self.env)
        ready = self.proc.stdout.readline().strip()
        self.proc.stdout.close()
        if ready != "ready":
            raise RuntimeError("notification recorder did not start")

    def stop(self):
        if not self.proc:
            return
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self.proc = None


def read_qr_codes(driver, shot_path, selector):
    """The text zbarimg reads from each element matching `selector`, in
    document order, from one screenshot of the whole window saved at
    `shot_path` (element screenshots come back black under Xvfb). Each
    element is cut out first, so that every code's bytes come back on their
    own; None for an element where no code was read."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    rects = driver.execute_script(
        "return [...document.querySelectorAll(arguments[0])].map(e => {"
        "  const r = e.getBoundingClientRect();"
        "  return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)]; });", selector)
    if not driver.save_screenshot(shot_path):
        raise RuntimeError("no screenshot")
    sheet = GdkPixbuf.Pixbuf.new_from_file(shot_path)
    texts = []
    for i, (x, y, w, h) in enumerate(rects):
        w = min(w, sheet.get_width() - x)
        h = min(h, sheet.get_height() - y)
        part = "%s-%d.png" % (shot_path[:-4] if shot_path.endswith(".png") else shot_path, i)
        sheet.new_subpixbuf(x, y, w, h).savev(part, "png", [], [])
        out = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sbinary", part],
                             capture_output=True, timeout=60)
        # The raw bytes of the code, then the tool's own line end.
        data = out.stdout[:-1] if out.stdout.endswith(b"\n") else out.stdout
        texts.append(data.decode("utf-8", "replace") if out.returncode == 0 else None)
    return texts


class AppDied(RuntimeError):
    pass


def tail(path, lines=40):
    return "\n".join(read_text(path).splitlines()[-lines:])


class SessionDriver(RemoteWebDriver):
    """The driver of one session; quitting it also stops the driver process."""

    def __init__(self, service, options):
        self._service = service
        super().__init__(command_executor=service.service_url, options=options)

    def quit(self):
        try:
            super().quit()
        finally:
            self._service.stop()


class Launch:
    """One start of the application under the driver: its session, and the
    files in which the launcher leaves the application's output and exit status."""

    def __init__(self, app, args, artifacts, name, env=None):
        self.app = app
        self.args = args
        # The driver's environment, and so the application's; None: this process's.
        self.env = env
        self.status_path = os.path.join(artifacts, "app-%s.status" % name)
        self.log_path = os.path.join(artifacts, "app-%s.log" % name)
        self.driver_log = os.path.join(artifacts, "driver-%s.log" % name)
        self.driver = None
        for stale in (self.status_path, self.log_path):
            if os.path.exists(stale):
                os.remove(stale)

    def exit_status(self):
        text = read_text(self.status_path).strip()
        return int(text) if text else None

    def check_alive(self):
        code = self.exit_status()
        if code is not None:
            how = "with exit status %d" % code if code >= 0 else "on signal %d" % -code
            raise AppDied("the application ended %s; the last lines of its log:\n%s" % (how, tail(self.log_path)))

    def start(self, limit):
        """Starts the session, watched: sets the driver, or raises AppDied the
        moment the application ends, or the driver's own error."""
        options = webdriver.WebKitGTKOptions()
        options.binary_location = LAUNCHER
        for arg in [self.status_path, self.log_path, self.app] + self.args:
            options.add_argument(arg)
        options.set_capability("browserName", "nimbrel")
        service = WebKitGTKService(log_path=self.driver_log, env=self.env)
        service.start()
        outcome = {}

        def connect():
            try:
                outcome["driver"] = SessionDriver(service, options)
            except Exception as e:  # handed to the watching thread
                outcome["error"] = e

        deadline = time.monotonic() + limit
        worker = threading.Thread(target=connect, daemon=True)
        worker.start()
        while worker.is_alive():
            worker.join(0.1)
            if worker.is_alive() and (self.exit_status() is not None or time.monotonic() > deadline):
                # Judged before the driver is stopped: stopping it ends the
                # launcher and the application too.
                ended = self.exit_status() is not None
                service.stop()
                worker.join(10)
                if ended:
                    self.check_alive()
                raise RuntimeError("no session within %d s; the last lines of the application's log:\n%s"
                                   % (limit, tail(self.log_path)))
        if "error" in outcome:
            # A driver that gave up because the application ended is no
            # driver fault: give the launcher a moment to report the end.
            wait_for(lambda: self.exit_status() is not None, timeout=2)
            self.check_alive()
            service.stop()
            raise outcome["error"]
        self.driver = outcome["driver"]


def start_session(app, args, artifacts, index, attempts=3, limit=120, env=None):
    """Starts the application under the driver (with the environment `env`
    when given). Only the session start is retried, and only when the driver
    failed to set it up while the application was alive; an application
    that ends fails at once."""
    for attempt in range(1, attempts + 1):
        launch = Launch(app, args, artifacts, str(index) if attempt == 1 else "%d-%d" % (index, attempt), env)
        try:
            launch.start(limit)
            return launch
        except WebDriverException as e:
            if attempt == attempts:
                raise
            print("window tests: session start %d of %d failed (%s); starting again"
                  % (attempt, attempts, str(e).strip()), file=sys.stderr)
            # The stopped driver took the launcher with it; let the
            # application finish ending before the next one starts.
            wait_for(lambda: launch.exit_status() is not None, timeout=30, step=0.1)
    raise AssertionError("unreachable")


def wait_page_ready(launch, condition, timeout):
    """Waits until the script `condition` is true in the launched page; the
    first page load (web process start-up included) may be slow. Fails at
    once when the application ends."""
    deadline = time.monotonic() + timeout
    while True:
        launch.check_alive()
        try:
            if launch.driver.execute_script(condition):
                return
        except WebDriverException as e:
            launch.check_alive()
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not become ready: %s" % e)
        if time.monotonic() > deadline:
            raise RuntimeError("the page did not become ready")
        time.sleep(0.05)
