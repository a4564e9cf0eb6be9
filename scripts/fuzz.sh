#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build folder and runs each one.
#
#   scripts/fuzz.sh [SECONDS] [BUILD_DIR] [NAME ...]
#
# SECONDS per target (default 5: the short run CTest makes); NAMEs pick
# targets (fuzz_<NAME>), all of them by default. Each target
# starts from its seed corpus in fuzz/corpus/<name> and works in a scratch
# copy, so the seeds stay as committed. Exit 77 (skipped) when clang or
# libFuzzer is missing; any crash, leak or sanitizer report fails the run and
# leaves the input that caused it in the build folder. SKYVANE_JOBS sets how
# many compiles run at once (default 4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-5}"
build="${2:-$root/build-fuzz}"
only=("${@:3}")

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "SKIPPED: clang is not installed (see scripts/packages.txt)"
  exit 77
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>"$probe/err"; then
  echo "SKIPPED: clang cannot link libFuzzer: $(head -c 300 "$probe/err")"
  exit 77
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DSKYVANE_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
CCACHE_BASEDIR="$root" cmake --build "$build" -j"${SKYVANE_JOBS:-4}" --target fuzz_all

status=0
for exe in "$build"/bin/fuzz_*; do
  name="${exe##*/fuzz_}"
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  work="$build/fuzz-work/$name"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/fuzz/corpus/$name/"* "$work/corpus/" 2>/dev/null || true
  echo "== fuzz_$name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" 2>"$work/log"; then
    status=1
    tail -n 60 "$work/log"
  else
    grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$work/log" || tail -n 3 "$work/log"
  fi
done
exit $status
