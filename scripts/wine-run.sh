#!/usr/bin/env bash
# Runs a Windows program under wine for ctest: quiet, with no display, in a
# throw-away wine prefix. scripts/test-windows.sh sets VELMORA_WINEPREFIX to a
# temporary folder it removes afterwards; otherwise one prefix per user lives
# under the temporary folder. The first run creates the prefix (a few seconds),
# once, even when ctest starts several tests at the same moment. Given no
# program, it only prepares the prefix.
set -euo pipefail
prefix=${VELMORA_WINEPREFIX:-${TMPDIR:-/tmp}/velmora-wine-$(id -u)}
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$prefix"
if [ ! -e "$prefix/.velmora-ready" ]; then
  (
    flock 9
    if [ ! -e "$prefix/.velmora-ready" ]; then
      wineboot --init >/dev/null 2>&1 || true
      wineserver --wait || true
      touch "$prefix/.velmora-ready"
    fi
  ) 9>"$prefix.lock"
fi
[ $# -eq 0 ] || exec wine "$@"
