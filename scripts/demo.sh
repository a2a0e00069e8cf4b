#!/usr/bin/env bash
# Builds psdsplit and exports the demo document at scale 2 into demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPSDSPLIT_TESTS=OFF >/dev/null
cmake --build build/release --target psdsplit
echo "size query:"
./build/release/psdsplit examples/demo.psd x readres
rm -rf demo-out
./build/release/psdsplit examples/demo.psd 2 demo-out
echo "PNG files:"
find demo-out/result -type f | sort
echo "layout file demo-out/result.txt:"
cat demo-out/result.txt
echo
