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
# The prefix's ANSI code page follows the locale; the tests assume 1252.
export LC_ALL=${PSDSPLIT_WINE_LOCALE:-en_US.UTF-8}
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
