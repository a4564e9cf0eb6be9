#!/usr/bin/env bash
# Runs the tests of a build folder with CTest and sums them up: how many ran,
# how many real-peer tests (label e2e) ran, and every test that skipped, as
# CTest reports it (exit 77 and the like) and as GoogleTest reports it
# (GTEST_SKIP inside a binary that CTest counts as passed). A process that a
# test leaves running after the run (scripts/no_leftovers.py) fails it too.
#
# With CI=true (or 1) a skip of either kind fails the run: a runner without
# root, namespaces, a sound server or a built program must not go green
# without the tests that need them.
#
#   scripts/run-tests.sh [ctest arguments...]
#
# SKYVANE_BUILD_DIR names the build folder (default: build/ of this checkout).
# The reports land in <build>/test-reports/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SKYVANE_BUILD_DIR:-$root/build}"
build="$(cd "$build" && pwd)"
reports="$build/test-reports"
rm -rf "$reports"
mkdir -p "$reports/gtest"

strict=()
case "${CI:-}" in
  [Tt][Rr][Uu][Ee] | 1) strict=(--strict) ;;
esac

cd "$build"
# Every test's labels, for the count of real-peer tests.
ctest --show-only=json-v1 >"$reports/tests.json"

status=0
# Each GoogleTest binary writes its own report (named after the binary) into
# the folder, skipped cases included.
GTEST_OUTPUT="xml:$reports/gtest/" \
  python3 "$root/scripts/no_leftovers.py" ctest --output-on-failure --parallel "$(nproc)" --output-junit "$reports/ctest.xml" "$@" || status=$?

gate=0
python3 "$root/scripts/test_report.py" --junit "$reports/ctest.xml" --tests "$reports/tests.json" \
  --gtest "$reports/gtest" "${strict[@]}" || gate=$?

if [ "$status" -ne 0 ]; then exit "$status"; fi
exit "$gate"
