#!/usr/bin/python3
"""Start-up benchmark of the real application (run by hand, release build):

    cmake --preset release
    cmake --build --preset release -j4 --target nimbrel bench_app_shell nimbrel_e2e_node
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \\
        /usr/bin/python3 bench/app_start.py build/release [runs]

The figure is the time from the process's start to the moment the welcome
screen's "Ready — Go to Feed" is enabled, taken without the driver: the
application runs in test mode with --start-mark, whose observer script calls
the start-up mark the moment the button is enabled; the mark logs the time
since the kernel started the process, which this script reads from the
application's output before it ends the application.

The reference is the bare shell: the same program (the same start sequence,
window, node and bridge) built with the placeholder page of
bench/placeholder_page/ embedded instead of the page. The placeholder makes
one bridge call and enables a button of the same id once it is answered, so
the same observer marks it the same way.

Two cases, each `runs` times (default 10) alternating reference and
application, every run in folders of its own (HOME, XDG folders, APPIMAGE,
data folder), after one unmeasured start of each program:
- a fresh data folder (the first start makes the identity); goal <= 1.5x;
- an identity holding 10,000 posts, filled beforehand by the end-to-end node
  program and copied for each run; goal <= 2.5x.
The medians of both and their ratio are printed beside each goal.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from app_fixture import Build, Instance, fill_identity, verdict

MARK = re.compile(r"start mark: ([0-9.]+) ms since the process started, ([0-9.]+) ms since main")
LIMIT_S = 120
POSTS = 10000


def stop(proc):
    """Ends the application and the web engine's processes it started (its
    own process group, made for it)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
    # Helpers of the group that outlived the application.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start_once(program, template):
    """One start on folders of its own; answers (ms since the process
    started, ms since main) at the mark."""
    instance = Instance(template)
    log_path = instance.path("app.log")
    proc = subprocess.Popen([program] + instance.args + ["--start-mark"], env=instance.env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        with open(log_path, "wb") as log:
            deadline = time.monotonic() + LIMIT_S
            pending = b""
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no start mark within %d s" % LIMIT_S)
                ready, _, _ = select.select([proc.stdout], [], [], left)
                if not ready:
                    continue
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("the application ended (status %s) before the mark" % proc.wait(10))
                log.write(chunk)
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    m = MARK.search(line.decode("utf-8", "replace"))
                    if m:
                        return float(m.group(1)), float(m.group(2))
    except Exception:
        stop(proc)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            sys.stderr.write("".join(f.readlines()[-40:]))
        raise
    finally:
        stop(proc)
        instance.remove()


def measure(build, name, template, runs):
    print("%s:" % name)
    for program in (build.reference, build.app):
        start_once(program, template)  # warm-up, not counted
    reference, measured = [], []
    for run in range(runs):
        ref, ref_main = start_once(build.reference, template)
        got, got_main = start_once(build.app, template)
        reference.append(ref)
        measured.append(got)
        print("  run %2d: reference %7.1f ms (%.1f from main)  application %7.1f ms (%.1f from main)  ratio %.2f"
              % (run + 1, ref, ref_main, got, got_main, got / ref), flush=True)
    return reference, measured


def main():
    build = Build(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    build.need(build.app, build.reference, build.node)
    work = tempfile.mkdtemp(prefix="nimbrel-app-start-")
    try:
        print("load before: %s" % os.popen("uptime").read().strip())
        fresh = measure(build, "fresh data folder", None, runs)
        template, counted = fill_identity(build.node, work, POSTS)
        print("identity filled: %d posts stored" % counted["posts"])
        full = measure(build, "identity holding %d posts" % POSTS, template, runs)
        print("load after: %s" % os.popen("uptime").read().strip())
        print()
        results = [verdict("start, fresh data folder", *fresh, 1.5),
                   verdict("start, %d posts" % POSTS, *full, 2.5)]
        print("all goals met" if all(results) else "some goals not met")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
