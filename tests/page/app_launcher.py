#!/usr/bin/python3
"""Starts the application for the driver and keeps what the window tests need
to tell a dead application from a slow one:

    app_launcher.py <status file> <log file> <application> [arguments...]

The application's output goes on to the driver (its log is scanned for
sanitizer reports) and into <log file>; its exit status is written to
<status file> when it ends. The launcher ends (and passes the end on to
the application) when the driver ends; the application dies with the
launcher, so a driver that kills the launcher leaves nothing behind.
"""
import ctypes
import os
import signal
import subprocess
import sys
import threading

PR_SET_PDEATHSIG = 1


def on_parent_death(sig):
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)


def main():
    status_path, log_path, app = sys.argv[1:4]
    # A stopped driver ends the launcher, and the launcher the application.
    driver = os.getppid()
    on_parent_death(signal.SIGTERM)
    if os.getppid() != driver:
        sys.exit(1)
    child = subprocess.Popen([app] + sys.argv[4:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             preexec_fn=lambda: on_parent_death(signal.SIGKILL))
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _frame: child.send_signal(number))

    def copy_output():
        with open(log_path, "ab") as log:
            for line in child.stdout:
                sys.stdout.buffer.write(line)
                sys.stdout.buffer.flush()
                log.write(line)
                log.flush()

    copier = threading.Thread(target=copy_output, daemon=True)
    copier.start()
    code = child.wait()
    # The web engine's helper processes may hold the output pipe a little
    # longer; the status must not wait for them.
    copier.join(5)
    # Written whole, then renamed: the fixture never reads half a status.
    with open(status_path + ".part", "w") as f:
        f.write("%d\n" % code)
    os.replace(status_path + ".part", status_path)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
