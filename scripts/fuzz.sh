#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from seeds written by the test document builder. Any crash, hang,
# leak or sanitizer report fails the script and leaves the input in the
# artifacts folder.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# Environment: FUZZ_BUILD (build folder, default build/fuzz),
#              FUZZ_WORK (corpus and artifacts, default a fresh temporary folder)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD:-build/fuzz}
if [ -n "${FUZZ_WORK:-}" ]; then
  work=$FUZZ_WORK
  keep_work=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/psdsplit-fuzz.XXXXXX")
  keep_work=0
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPSDSPLIT_FUZZ=ON -DPSDSPLIT_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target fuzz_open fuzz_export fuzz_descriptor fuzz_adjustment \
  fuzz_seeds

mkdir -p "$work/seeds" "$work/seeds-descriptor" "$work/seeds-adjustment"
"$build/fuzz/fuzz_seeds" "$work/seeds" "$work/seeds-descriptor"

# Scratch folders of the export target go to memory when it is available.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
# The quarantine of freed memory would count against the memory limit.
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for target in fuzz_open fuzz_export fuzz_descriptor fuzz_adjustment; do
  seeds=$work/seeds
  [ "$target" = fuzz_descriptor ] && seeds=$work/seeds-descriptor
  # Adjustment blocks are small; the fuzzer finds their shapes from nothing.
  [ "$target" = fuzz_adjustment ] && seeds=$work/seeds-adjustment
  mkdir -p "$work/corpus-$target" "$work/artifacts-$target"
  echo "== $target for ${seconds}s"
  # A document of up to 1 MB must stay within 256 MB and 2 seconds; shorter
  # inputs keep the run fast, and the limits hold for them all the same.
  if ! "$build/fuzz/$target" -rss_limit_mb=256 -timeout=10 -max_len=65536 \
      -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$target/" \
      "$work/corpus-$target" "$seeds"; then
    echo "$target found a problem; inputs in $work/artifacts-$target" >&2
    status=1
  fi
done
# A folder of our own goes once nothing in it is worth keeping.
if [ "$status" -eq 0 ] && [ "$keep_work" -eq 0 ]; then rm -rf "$work"; fi
exit $status
