#!/usr/bin/env bash
# Builds the project (build/) and runs every benchmark, printing each figure
# after the command that produced it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

run() {
  echo "\$ $*"
  "$@"
  echo
}

aggregates=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
run build/bench/report_writer_bench "${aggregates[@]}"
run build/bench/json_value_bench "${aggregates[@]}"
run build/bench/chunking_bench "${aggregates[@]}"
run build/bench/process_bench "${aggregates[@]}"
run build/bench/native_extension_walk_bench "${aggregates[@]}"
run env PYTHONPATH=build/python /usr/bin/python3 bench/memory_peak.py
run env PYTHONPATH=build/python /usr/bin/python3 bench/result_format_bench.py
run /usr/bin/python3 bench/serve_bench.py
