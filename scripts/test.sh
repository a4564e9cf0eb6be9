#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (unit, e2e, bench smoke).
# Arguments go to CTest (e.g. -L unit, -R name). The run ends with a summary
# (scripts/run-tests.sh); with CI=true a test that skips fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install.sh"
"$root/scripts/build.sh"
exec "$root/scripts/run-tests.sh" "$@"
