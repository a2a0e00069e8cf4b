#!/usr/bin/env bash
# Builds psdsplit, rebuilds every 8-bit RGB layered corpus document that
# stores a composite with tools/rebuild.py, and writes the table into its
# section of bench/results.md. Arguments go to tools/rebuild_corpus.py
# (e.g. --only SUBSTRING to look at a few documents without writing).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/deps.sh python3-psd-tools
cmake -S . -B build/rebuild -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/rebuild -j2 --target psdsplit >/dev/null
# Debian's interpreter, where the python3-* packages live.
exec /usr/bin/python3 tools/rebuild_corpus.py --psdsplit build/rebuild/psdsplit \
  --commit "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" "$@"
