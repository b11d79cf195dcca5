#!/usr/bin/env bash
# The Python modules built against Python 3.10, the product's interpreter, into
# build-py310/ (never mixed with build/), and the tests that need no real torch
# run under it: scribe_runner's module, end-to-end and subtitle tests (stand-in
# FunASR and torch), the other modules' pure functions, and the unit tests whose
# oracle is the interpreter itself, so borrowed semantics are checked against
# 3.10.
# Without a Python 3.10 it says so in one line and succeeds.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

python310=${VELMORA_PYTHON310:-}
if [ -z "$python310" ]; then
  pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for candidate in "$pyenv_root"/versions/3.10*/bin/python3.10; do
    [ -x "$candidate" ] && python310=$candidate
  done
fi
if [ -z "$python310" ] || ! "$python310" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
  echo "test-py310: no Python 3.10 interpreter found; skipping the Python 3.10 tests"
  exit 0
fi

jobs=${VELMORA_JOBS:-2}
# Unoptimised, with line tables only: these runs check behaviour, and the
# pybind11 files compile about a third faster so. A unity build with clang, as
# build/ is: pybind11's headers are read once per few files.
cmake -S . -B build-py310 -DCMAKE_CXX_COMPILER=clang++ -DPython_EXECUTABLE="$python310" \
  -DVELMORA_BUILD_BENCH=OFF -DVELMORA_PURE_UNIT_TESTS=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" >/dev/null
# The whole tree (the modules, the programs, the model host's tests) in one
# go: naming the few targets needed would build them one after another.
cmake --build build-py310 -j"$jobs"

# The pure unit tests whose oracle is the interpreter are the very executables
# the sanitizer tree built (scripts/test.sh builds it first), pointed at 3.10;
# without that tree they are built here.
pure_tests=(result_format_test json_value_test python_values_test unicode_text_test path_flavour_test
            common_command_line_test request_document_test)
pure_dir=$source_dir/build-sanitize/tests
if ! (cd "$pure_dir" 2>/dev/null && ls "${pure_tests[@]}" >/dev/null 2>&1); then
  cmake -S . -B build-py310 -DVELMORA_PURE_UNIT_TESTS=ON >/dev/null
  cmake --build build-py310 -j"$jobs" --target "${pure_tests[@]}"
  pure_dir=$source_dir/build-py310/tests
fi

cd build-py310
status=0
# Left out here: the hosted-interpreter tests that expect Debian's prefix or the
# real torch (they belong to the /usr/bin/python3 build), and the random repr
# comparison, because our table of printable characters follows Unicode 14
# (Python 3.11) while 3.10 knows Unicode 13: characters new in 14 (U+1DF03)
# are escaped by 3.10's repr and not by ours; and the text of the too-many-
# digits error, which follows 3.11's wording.
not_here=-PythonHost.HostedInterpreterNamesThisProgramNotPythonOnPath:PythonHost.StandInToolkitsRunThroughTheHost:PythonValues.MatchesCPythonOnRandomValues:ParseJson.RefusesIntegersBeyondPythonsDigitLimit
for test in "${pure_tests[@]/#/$pure_dir/}" "$PWD/tests/python_host_test"; do
  echo "test-py310: $(basename "$test")"
  VELMORA_ORACLE_PYTHON="$python310" PYTHONPATH=$PWD/python PYTHONDONTWRITEBYTECODE=1 \
    "$test" --gtest_brief=1 --gtest_filter="$not_here" || status=1
done

# Debian's pytest is pure Python and runs under 3.10; its folder goes on the
# path for pytest alone: the runners' subprocesses get only build-py310/python,
# and no test here imports a compiled Debian package (numpy, torch).
echo "test-py310: pytest under $python310"
env VELMORA_BINARY_DIR="$PWD" VELMORA_SOURCE_DIR="$source_dir" VELMORA_PYTHON="$python310" \
  PYTHONPATH="$PWD/python:$PWD/tests/python:/usr/lib/python3/dist-packages" \
  PYTHONDONTWRITEBYTECODE=1 \
  "$python310" -m pytest -q -p no:cacheprovider \
    "$source_dir/tests/python/test_scribe_runner_module.py" \
    "$source_dir/tests/integration/test_scribe_runner_program.py" \
    "$source_dir/tests/integration/test_subtitle_files.py" \
    "$source_dir/tests/python/test_cadence_runner_module.py" \
    "$source_dir/tests/python/test_model_host_guest.py" \
    -k "scribe_runner or test_scribe_ or test_package_tree or test_importing_the_modules or test_keyword_arguments \
or test_stage_timer_and_emit or (model_host_guest and not tensors)" || status=1
exit $status
