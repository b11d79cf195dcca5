#!/usr/bin/env bash
# Cross-builds the core for 64-bit Windows with mingw-w64 (build-windows/) and
# runs its unit tests under wine, in a throw-away wine prefix that is removed
# afterwards. Says so in one line and succeeds when mingw-w64 or wine is not
# installed, so the Linux suite still runs on machines without them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_JOBS:-$(nproc)}

for tool in x86_64-w64-mingw32-g++-posix wine wineboot; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "test-windows: skipped, $tool is not installed (scripts/install-deps.sh adds it)"
    exit 0
  fi
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine.XXXXXX")
preparing=
cleanup() {
  WINEPREFIX=$prefix wineserver --kill >/dev/null 2>&1 || true
  [ -z "$preparing" ] || wait "$preparing" || true
  rm -rf "$prefix" "$prefix.lock"
}
trap cleanup EXIT
export VELMORA_WINEPREFIX=$prefix

# Making the prefix takes about 11 s, nearly all of it waiting on wine, so it
# is made while the cross-build runs.
bash scripts/wine-run.sh &
preparing=$!

# Unoptimised, without debug info and as a unity build: the run checks
# behaviour, and the cross-build is most of this script's time. The Linux
# sanitizer tree compiles every file on its own.
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
cmake --build build-windows -j"$jobs"
# The prefix ready, then one wine server with its system services kept for
# the whole run: otherwise a test program that finds none running starts them
# and waits for them. They are started here, with no output, because a service
# started by a test program would hold that test's output pipe (and ctest with
# it) open for as long as it runs.
wait "$preparing"
preparing=
WINEPREFIX=$prefix WINEDEBUG=-all wineserver -p
WINEPREFIX=$prefix WINEDEBUG=-all wine wineboot </dev/null >/dev/null 2>&1
# A test whose wine client loses its server connection ("recvmsg: Connection
# reset by peer", seen under load) gets one more run; a real failure fails twice.
ctest --test-dir build-windows --output-on-failure -j"$jobs" --repeat until-pass:2
