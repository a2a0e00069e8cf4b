#!/usr/bin/env bash
# Cross-builds for Windows (scripts/build-windows.sh: the dependencies are
# built once and kept in build-windows/deps) and runs every test program
# under wine, headless, in the project's own wine prefix. No sanitizer pass:
# the Linux test command covers the shared code under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# A fresh build of the project, never of the dependencies.
rm -rf build-windows/CMakeCache.txt build-windows/CMakeFiles build-windows/tests
bash scripts/build-windows.sh
echo "imports of psdsplit.exe:"
x86_64-w64-mingw32-objdump -p build-windows/psdsplit.exe | sed -n 's/^\tDLL Name: /  /p'
# Only the DLLs of every Windows may be needed.
if x86_64-w64-mingw32-objdump -p build-windows/psdsplit.exe | sed -n 's/^\tDLL Name: //p' |
    grep -viqE '^(kernel32|msvcrt|ucrtbase|api-ms-win-.*|advapi32|shell32|user32|ntdll)\.dll$'; then
  echo "psdsplit.exe needs a DLL that Windows does not ship" >&2
  exit 1
fi
export WINEPREFIX=${WINEPREFIX:-$(pwd)/build-windows/wineprefix}
ctest --test-dir build-windows --output-on-failure -j "$(nproc)" --timeout 900
echo "Windows build and tests took $(( ($(date +%s) - start) / 60 )) minutes"
