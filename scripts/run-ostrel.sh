#!/usr/bin/env bash
# Installs what is needed, builds, and starts the Ostrel program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install.sh"
"$root/scripts/build.sh"
exec "$root/build/bin/ostrel" "$@"
