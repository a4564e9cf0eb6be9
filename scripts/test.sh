#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, e2e, bench smoke).
# Arguments go to CTest (e.g. -L unit, -R name). The run ends with a summary
# (scripts/run-tests.sh); with CI=true a test that skips fails the run.
#
# The whole run (no arguments) first runs the unit tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh unit,
# its own clang build in build-sanitize/); SKYVANE_SANITIZED_UNIT=0 leaves
# that out. Both runs always go to their end; the run fails if either fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install.sh"
"$root/scripts/build.sh"

sanitized=0
if [ $# -eq 0 ] && [ "${SKYVANE_SANITIZED_UNIT:-1}" != 0 ]; then
  "$root/scripts/sanitize.sh" unit || sanitized=$?
  [ "$sanitized" -eq 0 ] || echo "test: the sanitized unit run failed (exit $sanitized); the whole run goes on" >&2
fi

status=0
"$root/scripts/run-tests.sh" "$@" || status=$?
if [ "$status" -eq 0 ] && [ "$sanitized" -ne 0 ]; then
  echo "test: FAILED: the sanitized unit run (scripts/sanitize.sh unit) failed, see above" >&2
  status=$sanitized
fi
exit "$status"
