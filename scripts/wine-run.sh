#!/usr/bin/env bash
# Runs a Windows program under wine, headless and quiet, in the project's own
# wine prefix (created on first use), so that no user's wine setup is touched.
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
# CMake's test discovery reads the test list line by line and does not expect
# the CR that the Windows C runtime puts before each line feed.
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    LC_ALL=$locale LANG=$locale wine "$@" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
  fi
done
LC_ALL=$locale LANG=$locale exec wine "$@"
