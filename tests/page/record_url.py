#!/usr/bin/python3
"""Stand-in browser for the window tests: appends the address it was given.

While a file named like the log with ".hold" appended exists (at most 60 s),
it waits before writing: a test can show that the application answered
without waiting for the browser."""
import os
import sys
import time

hold = sys.argv[1] + ".hold"
deadline = time.monotonic() + 60
while os.path.exists(hold) and time.monotonic() < deadline:
    time.sleep(0.05)
with open(sys.argv[1], "a", encoding="utf-8") as f:
    f.write(sys.argv[2] + "\n")
