#!/bin/sh
# Many more fork-and-SIGKILL rounds than CI runs: identity creation, import
# from a key, meta.json and active_identity updates and the legacy migration
# killed at random points, ROUNDS rounds each, every next start checked.
# Uses the test program of a build folder (default build/dev).
# Usage: bench/identity_kill_rounds.sh [build-dir] [rounds]
set -eu
build=${1:-build/dev}
rounds=${2:-100}
NIMBREL_IDENTITY_KILL_ROUNDS=$rounds "$build/tests/test_identity" --gtest_filter='KillRoundsTest.*' --gtest_brief=1
