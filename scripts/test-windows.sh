#!/usr/bin/env bash
# Cross-builds for Windows (scripts/build-windows.sh: the dependencies are
# built once and kept in build-windows/deps) and runs every test program
# under wine, headless, in the project's own wine prefix. No sanitizer pass:
# the Linux test command covers the shared code under the sanitizers.
#
# One wineserver serves the whole run: without it wine starts a server for
# each test program and Debian's stops it as soon as no program runs, so
# test programs keep starting against a server that is shutting down.
# A test program that ends in failure without printing anything was not
# started by wine and is run once more (scripts/wine-run.sh); the run lists
# such repeats at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
# A fresh build of the project, never of the dependencies.
rm -rf build-windows/CMakeCache.txt build-windows/CMakeFiles build-windows/tests
export WINEPREFIX=${WINEPREFIX:-$(pwd)/build-windows/wineprefix}
bash scripts/build-windows.sh
echo "imports of psdsplit.exe:"
x86_64-w64-mingw32-objdump -p build-windows/psdsplit.exe | sed -n 's/^\tDLL Name: /  /p'
# Only the DLLs of every Windows may be needed.
if x86_64-w64-mingw32-objdump -p build-windows/psdsplit.exe | sed -n 's/^\tDLL Name: //p' |
    grep -viqE '^(kernel32|msvcrt|ucrtbase|api-ms-win-.*|advapi32|shell32|user32|ntdll)\.dll$'; then
  echo "psdsplit.exe needs a DLL that Windows does not ship" >&2
  exit 1
fi
built=$(date +%s)

# The prefix belongs to this build tree: a server left running in it (by an
# interrupted run) is stopped, and the one started here lives until the end.
export WINEDEBUG=${WINEDEBUG:--all}
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null || true; wineserver -w' EXIT
# The prefix's services start with the first program; have that happen
# before the tests start side by side.
bash scripts/wine-run.sh cmd /c echo wine is ready | tr -d '\r'

export PSDSPLIT_WINE_RETRY_LOG=$(pwd)/build-windows/wine-retries.log
rm -f "$PSDSPLIT_WINE_RETRY_LOG"
status=0
ctest --test-dir build-windows --output-on-failure -j "$(nproc)" --timeout 1800 || status=$?
if [ -s "$PSDSPLIT_WINE_RETRY_LOG" ]; then
  echo "test programs wine did not start and that were run once more:"
  sed 's/^/  /' "$PSDSPLIT_WINE_RETRY_LOG"
fi
now=$(date +%s)
echo "Windows build took $(( (built - start) / 60 )) min $(( (built - start) % 60 )) s," \
  "tests under wine $(( (now - built) / 60 )) min $(( (now - built) % 60 )) s"
exit "$status"
