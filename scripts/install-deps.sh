#!/usr/bin/env bash
# Installs the packages the project needs on Debian 12: with --demo only what
# the demo needs, without arguments what the tests need too. Run as root; safe
# to run again (it does nothing when everything is already there).
set -euo pipefail

# What the demo needs: the compiler, the build's libraries and headers, the
# interpreter with torch, ffmpeg, and espeak-ng for the stand-in's voice.
demo_packages=(
  build-essential cmake pkg-config
  nlohmann-json3-dev pybind11-dev
  python3 libpython3.11-dev python3-numpy
  python3-torch python3-torchaudio
  ffmpeg espeak-ng
)
# What the tests add: test frameworks, clang with its sanitizer runtime, and
# the Windows cross toolchain with wine.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest python3-pytest-xdist
  python3-exceptiongroup python3-tomli
  mingw-w64 g++-mingw-w64-x86-64-posix googletest wine wine64
  clang libclang-rt-dev
)

case "${1:-}" in
  --demo) packages=("${demo_packages[@]}") ;;
  "") packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
