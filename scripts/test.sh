#!/usr/bin/env bash
# Builds from scratch and runs every test: once optimised, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, then each fuzzer for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-dev
jobs=$(nproc)
times=()
mark=$(date +%s)
took() {  # records how long the part that just ended took
  local now
  now=$(date +%s)
  times+=("$1 $(( (now - mark) / 60 )) min $(( (now - mark) % 60 )) s")
  mark=$now
}
trap 'printf "Linux test times:\n"; printf "  %s\n" "${times[@]}"' EXIT
rm -rf build/test build/sanitize
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$jobs"
took "build"
ctest --test-dir build/test --output-on-failure -j "$jobs"
took "tests"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPSDSPLIT_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
took "sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
took "sanitizer tests"
rm -rf build/fuzz
bash scripts/fuzz.sh 60
took "fuzz run"
