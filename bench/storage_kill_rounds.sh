#!/bin/sh
# Many more fork-and-SIGKILL rounds than CI runs: a post store killed at a
# random report (ROUNDS rounds) and the legacy upgrade killed at every one of
# its statements. Uses the test programs of a build folder (default build/dev).
# Usage: bench/storage_kill_rounds.sh [build-dir] [rounds]
set -eu
build=${1:-build/dev}
rounds=${2:-200}
NIMBREL_KILL_ROUNDS=$rounds "$build/tests/test_storage" --gtest_filter='Kill.*:Durability.*Killed*' --gtest_brief=1
NIMBREL_KILL_ROUNDS=100000 "$build/tests/test_storage_migration" --gtest_filter='*Killed*' --gtest_brief=1
