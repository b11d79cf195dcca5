#!/usr/bin/env bash
# Builds the project optimised (build-bench/, apart from the test command's
# unoptimised build/) and runs every benchmark, printing each figure after the
# command that produced it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
cmake -S . -B build-bench -DVELMORA_BUILD_BENCH=ON -DVELMORA_PURE_UNIT_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null

run() {
  echo "\$ $*"
  "$@"
  echo
}

aggregates=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
run build-bench/bench/report_writer_bench "${aggregates[@]}"
run build-bench/bench/json_value_bench "${aggregates[@]}"
run build-bench/bench/path_flavour_bench "${aggregates[@]}"
run build-bench/bench/chunking_bench "${aggregates[@]}"
run build-bench/bench/process_bench "${aggregates[@]}"
run build-bench/bench/child_wait_bench "${aggregates[@]}"
run build-bench/bench/native_extension_walk_bench "${aggregates[@]}"
run env PYTHONPATH=build-bench/python /usr/bin/python3 bench/memory_peak.py
run env PYTHONPATH=build-bench/python /usr/bin/python3 bench/chunking_binding_bench.py
run env PYTHONPATH=build-bench/python /usr/bin/python3 bench/result_format_bench.py
run env VELMORA_BINARY_DIR=build-bench /usr/bin/python3 bench/serve_bench.py
run env VELMORA_BINARY_DIR=build-bench /usr/bin/python3 bench/serve_memory.py
