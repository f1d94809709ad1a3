#!/usr/bin/python3
"""Stand-in browser for the window tests: appends the address it was given."""
import sys

with open(sys.argv[1], "a", encoding="utf-8") as f:
    f.write(sys.argv[2] + "\n")
