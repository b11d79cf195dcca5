#!/usr/bin/env bash
# Installs every package the project needs on Debian 12. Run as root; safe to
# run again (it does nothing when everything is already there).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev pybind11-dev
  python3 libpython3.11-dev python3-pytest python3-pytest-xdist python3-numpy
  python3-torch python3-torchaudio
  python3-exceptiongroup python3-tomli
  ffmpeg espeak-ng
  mingw-w64 g++-mingw-w64-x86-64-posix googletest wine wine64
  clang libclang-rt-dev
)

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
