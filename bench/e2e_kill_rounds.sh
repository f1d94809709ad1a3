#!/bin/sh
# Many more SIGKILL rounds than CI runs: a node killed at a random point of a
# 10,000-post pull ROUNDS times, each restart checked for a whole database
# and a next pull that completes with nothing lost. Uses the test program of
# a build folder (default build/dev).
# Usage: bench/e2e_kill_rounds.sh [build-dir] [rounds]
set -eu
build=${1:-build/dev}
rounds=${2:-20}
NIMBREL_E2E_KILL_TRIALS=$rounds "$build/tests/e2e/test_e2e" --gtest_filter='E2eKillTest.*' --gtest_brief=1
