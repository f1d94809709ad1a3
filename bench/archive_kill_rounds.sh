#!/bin/sh
# Many more SIGKILL rounds than CI runs: the export and each of the three
# archive imports killed ROUNDS times at points spread over their work, each
# time checked for whole parts under their own names, a database that passes
# its integrity check, whole posts, blob files that hash to their ids, and a
# rerun that completes the counts. Uses the test programs of a build folder
# (default build/dev).
# Usage: bench/archive_kill_rounds.sh [build-dir] [rounds]
set -eu
build=${1:-build/dev}
rounds=${2:-20}
NIMBREL_KILL_ROUNDS=$rounds "$build/tests/test_export" --gtest_filter='ExportKill.*' --gtest_brief=1
NIMBREL_KILL_ROUNDS=$rounds "$build/tests/test_import" --gtest_filter='Imports/ImportKill.*' --gtest_brief=1
