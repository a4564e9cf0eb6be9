#!/usr/bin/env bash
# Configures and builds everything into build/ (programs in build/bin/).
# With ccache installed, compiles go through it; the base folder is the
# checkout, so several checkouts of the project share the cache.
# SKYVANE_JOBS sets how many compiles run at once (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root"
  # Debug info names the compile folder; without this the folder is part of
  # every hash and no two checkouts ever share an object.
  export CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja "${launcher[@]}" "$@"
cmake --build build --parallel "${SKYVANE_JOBS:-$(nproc)}"
