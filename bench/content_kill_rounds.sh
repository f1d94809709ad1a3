#!/bin/sh
# Many more SIGKILL rounds than CI runs: a node killed at a random point of
# creating a post with four 10 MiB attachments ROUNDS times, each restart
# checked for a post that is whole or absent and blob files that hash to
# their ids. Uses the test program of a build folder (default build/dev).
# Usage: bench/content_kill_rounds.sh [build-dir] [rounds]
set -eu
build=${1:-build/dev}
rounds=${2:-20}
NIMBREL_E2E_CONTENT_KILL_TRIALS=$rounds "$build/tests/e2e/test_e2e" --gtest_filter='E2eContentKillTest.*' --gtest_brief=1
