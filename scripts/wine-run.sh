#!/usr/bin/env bash
# Runs a Windows program under wine, headless and quiet, in the project's own
# wine prefix (created on first use), so that no user's wine setup is touched.
#
# A run that ends with a failure status without printing a single byte, on
# either stream, never reached the program's own code: wine did not start it
# (every test program prints before it does anything else). Such a run is
# started once more, and says so on standard error. A run that printed
# anything is never repeated. PSDSPLIT_WINE_RETRY=0 turns this off;
# PSDSPLIT_WINE_RETRY_LOG names a file that gets one line per repeated run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build-windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts: console programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
# Wine takes the ANSI code page and the encoding of Unix file names from the
# locale: C.UTF-8, present on every Debian system, gives code page 1252
# (which the tests assume) and UTF-8 file names. A locale that is not
# installed would garble every non-ASCII file name.
locale=${PSDSPLIT_WINE_LOCALE:-C.UTF-8}
unset DISPLAY WAYLAND_DISPLAY
export LC_ALL=$locale LANG=$locale

if [ "${PSDSPLIT_WINE_RETRY:-1}" = 0 ]; then exec wine "$@"; fi

# CMake's test discovery reads the test list line by line and does not expect
# the CR that the Windows C runtime puts before each line feed.
strip_cr=0
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && strip_cr=1
done

out=$(mktemp "${TMPDIR:-/tmp}/psdsplit-wine-out.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/psdsplit-wine-err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
# The output is held until the program ends, so that an empty run can be
# told apart (and repeated) before any of it reaches the caller.
attempt() {
  local status=0
  wine "$@" >"$out" 2>"$err" || status=$?
  return "$status"
}
status=0
attempt "$@" || status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine-run: $(basename "$1") ended with status $status before printing anything;" \
    "wine did not start it: starting it once more" >&2
  if [ -n "${PSDSPLIT_WINE_RETRY_LOG:-}" ]; then
    echo "$(basename "$1") ${*:2} (status $status)" >>"$PSDSPLIT_WINE_RETRY_LOG"
  fi
  status=0
  attempt "$@" || status=$?
fi
if [ "$strip_cr" = 1 ]; then tr -d '\r' <"$out"; else cat "$out"; fi
cat "$err" >&2
exit "$status"
