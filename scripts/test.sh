#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: first the
# pure unit tests under AddressSanitizer and UndefinedBehaviorSanitizer and
# every fuzz target briefly on its corpus (scripts/fuzz.sh), both from one
# clang tree, then everything that hosts or extends Python against
# /usr/bin/python3, then the modules against Python 3.10
# (scripts/test-py310.sh), then the core built for Windows with its unit tests
# under wine (scripts/test-windows.sh). The pure unit tests run once, in the
# sanitizer tree; the benchmarks are built by scripts/bench.sh alone.
set -euo pipefail

# The tests send Ctrl+C to runners and interpreters and expect Python's
# KeyboardInterrupt, which Python only sets up when SIGINT is not ignored. A
# shell started in the background ignores SIGINT, passes that on and cannot
# undo it itself, so the rest runs again with the default action restored.
if [ -z "${VELMORA_SIGINT_RESTORED:-}" ]; then
  VELMORA_SIGINT_RESTORED=1 exec env --default-signal=INT bash "$0" "$@"
fi
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

# The Python-free core and its pure unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer. clang compiles them about twice as fast as g++
# does, and the same tree holds the fuzz targets, so the core is compiled once
# for both.
cmake -S . -B build-sanitize -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=ON \
  -DVELMORA_WITH_PYTHON=OFF -DVELMORA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j"$jobs"
# One more test than cores: many wait on the oracle interpreter.
(cd build-sanitize && ctest --output-on-failure -j"$((jobs + 1))")
VELMORA_FUZZ_TREE=build-sanitize bash scripts/fuzz.sh

# Unoptimised with line tables: what runs here is Python, torch and ffmpeg, so
# optimising our code saves no test time and costs a quarter more compile time;
# line tables are enough for a failure's backtrace. The benchmarks have their
# own optimised tree (scripts/bench.sh). A unity build with clang: nearly every
# file here includes pybind11, and reading its headers once per few files
# takes the compile from about 90 s to 30 s. g++ still builds the core, for
# Windows (scripts/test-windows.sh), and is what a plain cmake run here uses.
cmake -S . -B build -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=ON -DVELMORA_PURE_UNIT_TESTS=OFF \
  -DVELMORA_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVELMORA_PYTEST_WORKERS=0
cmake --build build -j"$jobs"
# One more test than cores: the pytest files wait on their runners, ffmpeg and
# signals part of the time, and a third file fills those waits. Workers inside
# each file (VELMORA_PYTEST_WORKERS) would only add interpreter starts here.
(cd build && ctest --output-on-failure -j"$((jobs + 1))")

# The Python modules again against the product's Python 3.10 (build-py310/).
bash scripts/test-py310.sh

# The core again for 64-bit Windows (mingw-w64), its unit tests under wine.
bash scripts/test-windows.sh
