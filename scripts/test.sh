#!/usr/bin/env bash
# Builds from scratch and runs every test: once optimised, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, then each fuzzer for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-dev
jobs=$(nproc)
rm -rf build/test build/sanitize
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPSDSPLIT_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
rm -rf build/fuzz
bash scripts/fuzz.sh 60
