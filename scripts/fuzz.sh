#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/, clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, no Python) in build-fuzz/ and runs them on their
# seed corpus (tests/fuzz/corpus/<target>/).
#
#   scripts/fuzz.sh                    every target for about 20 s each, one per core
#   scripts/fuzz.sh <target> <seconds> one target, e.g. `chunking 600`
#
# build-fuzz/ is optimised, for long runs. VELMORA_FUZZ_TREE names another tree
# configured with -DVELMORA_FUZZ=ON to take the targets from instead: the test
# command passes its sanitizer tree, which holds them, so the core is compiled
# once for both.
#
# Targets: request_loading report_writer chunking result_format wav_reader
# path_flavour; tests/fuzz/<target>.dict, where present, lists the tokens the
# target's input is made of. New inputs the fuzzer finds go to a temporary directory, never
# into the repository. A finding (crash, sanitizer report, violated property,
# an input slower than 10 s) stops that target, is copied to
# <tree>/findings/, and makes the script exit non-zero once every target ran.
# Reproduce one with `<tree>/fuzz/<target>_fuzz <file>`.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(request_loading report_writer chunking result_format wav_reader path_flavour)
if [ $# -eq 0 ]; then
  targets=("${all_targets[@]}")
  seconds=20
elif [ $# -eq 2 ]; then
  targets=("${1%_fuzz}")
  seconds=$2
  if [[ ! " ${all_targets[*]} " == *" ${targets[0]} "* ]]; then
    echo "fuzz.sh: unknown target '$1' (one of: ${all_targets[*]})" >&2
    exit 2
  fi
else
  echo "usage: scripts/fuzz.sh [<target> <seconds>]" >&2
  exit 2
fi

tree=${VELMORA_FUZZ_TREE:-build-fuzz}
if [ "$tree" = build-fuzz ]; then
  cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON \
    -DVELMORA_WITH_PYTHON=OFF -DVELMORA_PURE_UNIT_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" >/dev/null
fi
cmake --build "$tree" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$tree"/findings

# One target: its log in $work, its finding copied out, "$work/<target>.failed"
# left behind when it found something.
run_target() {
  local target=$1 options=()
  mkdir -p "$work/$target"
  [ -f tests/fuzz/"$target".dict ] && options+=(-dict=tests/fuzz/"$target".dict)
  if ! "$tree"/fuzz/"$target"_fuzz -max_total_time="$seconds" -max_len=1024 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$work/$target-" "${options[@]}" \
      "$work/$target" tests/fuzz/corpus/"$target" >"$work/$target.log" 2>&1; then
    cp "$work/$target"-* "$tree"/findings/ 2>/dev/null || true
    touch "$work/$target.failed"
  fi
}

# The targets run side by side, one per core: each is single-threaded.
echo "fuzz.sh: ${targets[*]} for ${seconds} s each"
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  if [ -f "$work/$target.failed" ]; then
    tail -n 60 "$work/$target.log" >&2
    failed+=("$target")
  fi
  echo "fuzz.sh: $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" |
    awk '{print $2}') executions"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]} (inputs in $tree/findings/)" >&2
  exit 1
fi
echo "fuzz.sh: no findings"
