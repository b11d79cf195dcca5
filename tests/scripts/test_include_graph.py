"""scripts/include_graph.py on small trees written for each case: which
includes it lets stand, which it names as against the order, and its
Graphviz picture."""

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "include_graph.py"


def write_tree(root, files):
    """Writes each file of {path: [included paths]} below `root`."""
    for relative, includes in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#pragma once\n" + "".join('#include "%s"\n' % i for i in includes))


def run(root, *args):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), *args],
                          capture_output=True, text=True)


# A tree of every room, each arrow pointing down.
CLEAN_TREE = {
    "src/platform/native_files.h": [],
    "src/common/json.h": ["src/platform/native_files.h"],
    "src/subtitles/srt.h": ["src/common/json.h"],
    "src/model_host/host.h": ["src/common/json.h", "src/platform/native_files.h"],
    "src/runner_kit/entry.h": ["src/model_host/host.h", "src/subtitles/srt.h"],
    "src/cadence_runner/job.cpp": ["src/runner_kit/entry.h", "src/cadence_runner/job.h"],
    "src/cadence_runner/job.h": [],
    "src/scribe_runner/job.h": ["src/subtitles/srt.h"],
    "python/cadence_runner/bind_job.cpp": ["src/cadence_runner/job.h", "python/module.h"],
    "python/module.h": [],
    "programs/cadence_runner.cpp": ["src/cadence_runner/job.h", "src/common/json.h"],
}

# Each tree, and the fault lines the script prints for it (none: it passes).
CASES = {
    "every arrow down": (CLEAN_TREE, []),
    "a lower room including a higher one": (
        {"src/common/json.cpp": ["src/common/json.h", "src/runner_kit/entry.h"],
         "src/common/json.h": [],
         "src/runner_kit/entry.h": []},
        ["src/common/json.cpp:3: includes src/runner_kit/entry.h: "
         "points up, from common to runner_kit"]),
    "platform including common": (
        {"src/platform/files.cpp": ["src/common/errors.h"], "src/common/errors.h": []},
        ["src/platform/files.cpp:2: includes src/common/errors.h: points up, from platform to common"]),
    "a runner including another": (
        {"src/cadence_runner/job.cpp": ["src/scribe_runner/cues.h"], "src/scribe_runner/cues.h": []},
        ["src/cadence_runner/job.cpp:2: includes src/scribe_runner/cues.h: "
         "joins cadence_runner and scribe_runner, which stand side by side"]),
    "core code including a binding header": (
        {"src/runner_kit/serve.cpp": ["python/module.h"], "python/module.h": []},
        ["src/runner_kit/serve.cpp:2: includes python/module.h: "
         "points up, from runner_kit to python"]),
    "a room the order does not know": (
        {"src/extras/thing.cpp": ["src/common/errors.h"], "src/common/errors.h": []},
        ["src/extras/thing.cpp:2: includes src/common/errors.h: room 'extras' has no place in the order"]),
    "headers of one room including each other": (
        {"src/common/a.h": ["src/common/b.h"],
         "src/common/b.h": ["src/common/c.h"],
         "src/common/c.h": ["src/common/a.h"]},
        ["files in a cycle: src/common/a.h -> src/common/b.h -> src/common/c.h -> src/common/a.h"]),
    "two rooms including each other": (
        {"src/common/a.h": ["src/model_host/b.h"], "src/model_host/b.h": ["src/common/c.h"],
         "src/common/c.h": []},
        ["src/common/a.h:2: includes src/model_host/b.h: points up, from common to model_host",
         "rooms in a cycle: common -> model_host -> common"]),
}


@pytest.mark.parametrize("name", CASES)
def test_faults_are_named_with_their_place(tmp_path, name):
    files, faults = CASES[name]
    write_tree(tmp_path, files)
    result = run(tmp_path)
    assert result.stderr == ""
    assert result.returncode == (1 if faults else 0), result.stdout
    if faults:
        listed = result.stdout.split(" against the order:\n", 1)[1].splitlines()
        assert [line.strip() for line in listed] == faults
    else:
        assert result.stdout.endswith("Every arrow points down.\n")


def test_summary_lists_rooms_ground_up_with_their_arrows(tmp_path):
    write_tree(tmp_path, CLEAN_TREE)
    lines = run(tmp_path).stdout.splitlines()
    rooms = [line.split()[0] for line in lines[1:-1]]
    assert rooms == ["platform", "common", "subtitles", "model_host", "runner_kit", "cadence_runner",
                     "scribe_runner", "python", "programs"]
    assert "  model_host       -> platform (1), common (1)" in lines


def test_dot_draws_levels_and_marks_arrows_against_the_order(tmp_path):
    write_tree(tmp_path, {"src/cadence_runner/a.h": ["src/parlance_runner/b.h", "src/common/c.h"],
                          "src/parlance_runner/b.h": [], "src/common/c.h": []})
    result = run(tmp_path, "--dot", "-")
    assert result.returncode == 1
    assert result.stdout.startswith("digraph rooms {\n")
    assert '  { rank=same; "cadence_runner"; "parlance_runner"; }\n' in result.stdout
    assert '  "cadence_runner" -> "parlance_runner" [label="1", color=red];\n' in result.stdout
    assert '  "cadence_runner" -> "common" [label="1"];\n' in result.stdout
    written = tmp_path / "rooms.dot"
    assert run(tmp_path, "--dot", str(written)).returncode == 1
    assert written.read_text() == result.stdout


def test_only_project_includes_of_the_scanned_folders_count(tmp_path):
    write_tree(tmp_path, {"src/common/a.h": ["tests/support/temp_dir.h", "nlohmann/json.hpp"],
                          "tests/unit/x_test.cpp": ["src/runner_kit/entry.h"],
                          "bench/b.cpp": ["src/cadence_runner/job.h"]})
    (tmp_path / "src" / "common" / "b.cpp").write_text('#include <vector>\n// #include "src/x/y.h"\n')
    result = run(tmp_path)
    assert result.returncode == 0, result.stdout
