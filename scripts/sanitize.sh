#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build folder of its own and runs the tests under them: the unit label, and
# the end-to-end tests that start our programs (kvrctl, kvrviews, mirrorserve,
# ostrel, vantrel, didltool, tsdump...). Fails when a test fails, when a test
# leaves a process behind, or when any sanitizer report remains that the
# suppressions in scripts/sanitize/ do not explain; the reports are listed at
# the end, each with its first frame in our code.
#
#   scripts/sanitize.sh [unit|e2e|all] [ctest arguments...]
#
# Default: all (unit, then e2e). SKYVANE_SANITIZE_DIR names the build folder
# (default build-sanitize/ of this checkout), SKYVANE_JOBS how many compiles
# run at once (default: one per core). The unit tests run four at a time, the
# end-to-end tests one at a time.
#
# The compiler is clang: its AddressSanitizer and UndefinedBehaviorSanitizer
# runtimes are one runtime that writes one log per process, where GCC's two
# runtimes each open the same log_path and overwrite each other's reports.
# Every sanitized process (test programs, the programs the tests start, their
# QProcess children) inherits the options below and writes its reports to
# <build>/sanitizer-logs/san.<program>.<pid>, which scripts/sanitize/
# scan_reports.py reads at the end. An AddressSanitizer error, and a leak
# found at exit, abort the process (abort_on_error), so a program of ours that
# has one dies of SIGABRT and fails its test whatever exit status the test
# expected; an undefined-behaviour report lets the process go on and fails
# the run through the scan.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
what="${1:-all}"
case "$what" in
  unit | e2e | all) shift || true ;;
  -*) what=all ;;
  *) echo "usage: $0 [unit|e2e|all] [ctest arguments...]" >&2; exit 2 ;;
esac
build="${SKYVANE_SANITIZE_DIR:-$root/build-sanitize}"
supp="$root/scripts/sanitize"

if ! command -v clang++ >/dev/null; then
  echo "sanitize: clang++ is not installed (scripts/packages.txt: clang, libclang-rt-14-dev)" >&2
  exit 1
fi

# -- build --------------------------------------------------------------------
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANE_SANITIZE=address,undefined
fi
started=$(date +%s)
cmake --build "$build" --parallel "${SKYVANE_JOBS:-$(nproc)}"
echo "sanitize: build took $(($(date +%s) - started)) s"

# -- run ----------------------------------------------------------------------
logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
common="log_path=$logs/san:log_exe_name=1"
# new_delete_type_mismatch=0: clang 14 never passes a size to operator delete
# (sized deallocation is off until clang 19; no object of ours refers to
# the sized operator delete), so the check can only ever fire inside
# libraries GCC built; it does in Qt WebEngine (WebContentsAdapter's
# teardown), and AddressSanitizer offers no suppression for it.
# fast_unwind_on_malloc=0: the libraries of the system have no frame
# pointers, so the fast unwinder stops at the first frame inside Qt or GLib;
# whole stacks at each allocation let a leak show the frame of ours that
# made it, and let the suppressions see every frame.
# include_if_exists: options for one program (<program>.asan.options, read
# last so they win), each explained in scripts/sanitize/README.
export ASAN_OPTIONS="$common:abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:check_initialization_order=1:new_delete_type_mismatch=0:suppressions=$supp/asan.supp:include_if_exists=$supp/%b.asan.options"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=0:suppressions=$supp/ubsan.supp"
# The end-to-end harness gives our (slower) programs more time to obey
# SIGTERM and logs their speed and memory figures without judging them.
export SKYVANE_E2E_SANITIZED=1

status=0
run() {
  local name="$1"
  shift
  local started
  started=$(date +%s)
  echo "== sanitize: $name: ctest $*"
  local rc
  set +e
  SKYVANE_BUILD_DIR="$build" "$root/scripts/run-tests.sh" "$@" 2>&1 | tee "$build/sanitize-$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  echo "sanitize: $name took $(($(date +%s) - started)) s (exit $rc)"
  [ "$rc" -eq 0 ] || status=1
}

if [ "$what" = unit ] || [ "$what" = all ]; then
  # fuzz_short_run builds and runs the fuzz targets with the sanitizers in a
  # clang build of its own already.
  run unit -L unit -E '^fuzz_short_run$' --parallel 4 "$@"
fi
if [ "$what" = e2e ] || [ "$what" = all ]; then
  # Left out: the television tests against the harness's stand-in server
  # only, which start no program of ours.
  run e2e -L e2e -E '^e2e_(stream_check|tv_playback|tv_stall_detected)$' --parallel 1 "$@"
fi

echo "== sanitize: sanitizer reports"
python3 "$supp/scan_reports.py" "$logs" "$root" || status=1
exit $status
