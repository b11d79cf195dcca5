"""scribe_runner as the ASR interpreter loads it: names, formatting called by
keyword and checked against the rules written in plain Python, the ASR
environment (sys.path, PATH, DLL directories) and transcribe in-process."""

import importlib
import math
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import plain_result_format as plain
import scribe_runner

SOURCE_DIR = Path(__file__).resolve().parents[2]
STANDINS = SOURCE_DIR / "tests" / "fixtures" / "standins" / "asr_site_packages"
ENV_PARTS = ("runtime", "envs", "windows", "asr")
BASE_PARTS = ("runtime", "tools", "python310")

PUBLIC_NAMES = ("main", "transcribe", "resolve_device", "candidate_project_roots",
                "ensure_asr_runtime_paths", "add_dll_directory", "first_record",
                "format_segments", "format_sentence", "milliseconds_to_seconds",
                "format_timestamp_words", "timestamp_tokens", "timestamp_start_end")


def test_import_gives_every_name_and_imports_no_toolkit():
    for name in PUBLIC_NAMES:
        assert callable(getattr(scribe_runner, name)), name
    assert isinstance(scribe_runner._DLL_DIRECTORY_HANDLES, list)
    script = ("import sys, scribe_runner; "
              "print(sorted(m for m in ('torch', 'funasr') if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            check=True)
    assert result.stdout.strip() == "[]"


# --- formatting ------------------------------------------------------------------


class Opaque:
    """A value of a type the toolkit never returns, with str() and float()."""

    def __init__(self, text, number=None):
        self.text, self.number = text, number

    def __str__(self):
        return self.text

    def __float__(self):
        if self.number is None:
            raise TypeError("no number")
        return self.number


class BadFloat:
    def __float__(self):
        raise RuntimeError("broken __float__")

    def __str__(self):
        return "bad"


@pytest.mark.parametrize("value, expected", [
    (1234, 1.234), (0.5, 0.001), (1234.5, 1.234), (" 1500 ", 1.5), ("\u30001500\n", 1.5),
    ("abc", 0.0), (None, 0.0), ([], 0.0), ({}, 0.0), ((1000,), 0.0), (True, 0.001),
    (False, 0.0), ("nan", 0.0), ("inf", 0.0), ("-Infinity", 0.0), ("1e400", 0.0),
    (float("nan"), 0.0), (float("inf"), 0.0), (-float("inf"), 0.0), (10 ** 400, 0.0),
    (-10 ** 400, 0.0), (10 ** 20, 1e17), (2 ** 63, 9223372036854775.808), (b"2500", 2.5),
    (Opaque("x", 2500.0), 2.5), (Opaque("x"), 0.0), (Opaque("x", float("nan")), 0.0),
    (BadFloat(), 0.0), ("\ud800", 0.0), ("١٢٣٤", 1.234),
])
def test_milliseconds_to_seconds(value, expected):
    got = scribe_runner.milliseconds_to_seconds(value=value)
    assert type(got) is float
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


def test_first_record_returns_the_record_itself():
    record = {"text": "a"}
    assert scribe_runner.first_record(raw_result=[record, 5]) is record
    assert scribe_runner.first_record(record) is record
    for raw in ([], None, "text", ["text", record], (record,), 5):
        assert scribe_runner.first_record(raw) == {}


def test_keyword_names_and_results():
    assert scribe_runner.timestamp_tokens(text="你好，世界。 a\tb") == ["你", "好", "世", "界", "a", "b"]
    assert scribe_runner.timestamp_tokens(12.5) == ["1", "2", ".", "5"]
    assert scribe_runner.timestamp_start_end(timestamp=[(900, 100), [200, 400], [1]]) == (0.2, 0.4)
    assert scribe_runner.timestamp_start_end([]) == (0.0, 0.0)
    assert scribe_runner.format_timestamp_words(text="ab", timestamp=((0, 10), (10, 10))) == [
        {"text": "a", "start_seconds": 0.0, "end_seconds": 0.01}]
    assert scribe_runner.format_sentence(sentence={"text": " x ", "start": 380}) == {
        "start_seconds": 0.38, "end_seconds": 0.0, "text": "x"}
    assert scribe_runner.format_segments(record={}) == []
    with pytest.raises(AttributeError):
        scribe_runner.format_segments(record=[{"text": "a"}])
    with pytest.raises(TypeError):
        scribe_runner.timestamp_start_end(5)


def test_every_code_point_is_tokenised_and_stripped_as_python_does():
    every = "".join(map(chr, range(0x110000)))
    assert scribe_runner.timestamp_tokens(every) == plain.timestamp_tokens(every)
    spaces = "".join(c for c in every if c.isspace())
    segment, = scribe_runner.format_segments({"text": spaces + "x" + spaces, "timestamp": [[0, 1]]})
    assert segment["text"] == "x"


def test_key_orders_of_segments_and_words():
    segment, = scribe_runner.format_segments(
        {"text": "ab", "timestamp": [[0, 100], [100, 200]]})
    assert list(segment) == ["start_seconds", "end_seconds", "text", "words"]
    assert list(segment["words"][0]) == ["text", "start_seconds", "end_seconds"]
    sentence, = scribe_runner.format_segments({"sentence_info": [{"text": "a"}]})
    assert list(sentence) == ["start_seconds", "end_seconds", "text"]


ALPHABET = ("ab 你好，。!?\t世界\u3000x(y)'\"《》.,…\n\u00a0\u2028\u200b;:“”‘’（）、！？；："
            "\ud800\U0001F600")


def random_time(rng):
    return rng.choice([
        lambda: rng.randrange(-100, 5000), lambda: rng.randrange(5000) + 0.5,
        lambda: str(rng.randrange(5000)), lambda: " %d " % rng.randrange(5000), lambda: None,
        lambda: "nan", lambda: float("inf"), lambda: 10 ** 400, lambda: True, lambda: [1],
        lambda: rng.random() * 1e6, lambda: Opaque("o", rng.randrange(5000) * 1.0),
        lambda: "x",
    ])()


def random_text(rng, limit=25):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(limit)))


def random_item(rng):
    kind = rng.randrange(12)
    if kind == 0:
        return "x"
    if kind == 1:
        return [random_time(rng)]
    if kind == 2:
        return (random_time(rng), random_time(rng))
    if kind == 3:
        return [random_time(rng), random_time(rng), 7]
    return [random_time(rng), random_time(rng)]


def random_record(rng):
    record = {}
    if rng.random() < 0.9:
        record["text"] = rng.choice([
            lambda: random_text(rng), lambda: None, lambda: 0, lambda: 5, lambda: ["a"],
            lambda: Opaque(" opaque "), lambda: True])()
    if rng.random() < 0.8:
        record["timestamp"] = rng.choice([
            lambda: [random_item(rng) for _ in range(rng.randrange(30))],
            lambda: tuple(random_item(rng) for _ in range(3)), lambda: None, lambda: "ts"])()
    if rng.random() < 0.4:
        record["sentence_info"] = [
            rng.choice([
                lambda: {"text": random_text(rng, 6), "start": random_time(rng),
                         "end": random_time(rng)},
                lambda: {"text": rng.choice(["", " ", None, 0, "\u3000"])},
                lambda: {"start": 5}, lambda: "s", lambda: [1, 2]])()
            for _ in range(rng.randrange(4))]
    return record


def same(a, b):
    """Equal values of equal types, -0.0 told from 0.0."""
    if isinstance(a, float) or isinstance(b, float):
        return type(a) is type(b) and a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def test_formatting_matches_the_plain_rules_on_generated_results():
    rng = random.Random(20261213)
    for _ in range(1500):
        record = random_record(rng)
        raw = rng.choice([[record], [record, {}], record, [], ["x", record]])
        picked = scribe_runner.first_record(raw)
        assert same(picked, plain.first_record(raw)), raw
        segments = scribe_runner.format_segments(picked)
        assert same(segments, plain.format_segments(picked)), record
        text, timestamp = record.get("text"), record.get("timestamp")
        if isinstance(timestamp, (list, tuple)):
            assert same(scribe_runner.format_timestamp_words(text, timestamp),
                        plain.format_timestamp_words(text, timestamp)), record
            assert same(scribe_runner.timestamp_start_end(timestamp),
                        plain.timestamp_start_end(timestamp)), record
        for segment in segments:
            for value in [segment["start_seconds"], segment["end_seconds"]] + [
                    t for w in segment.get("words", []) for t in (w["start_seconds"], w["end_seconds"])]:
                assert math.isfinite(value) and round(value, 3) == value


def test_formatting_walks_odd_containers_without_failing():
    looped = []
    looped.append(looped)
    deep = [0, 100]
    for _ in range(200):
        deep = [deep]
    record = {"text": "ab", "timestamp": [looped, deep, [0, 10], [looped, 5]],
              "sentence_info": looped}
    assert scribe_runner.format_segments(record) == plain.format_segments(record)
    assert scribe_runner.first_record(looped) == {}
    assert scribe_runner.format_sentence({"text": [looped]})["text"] == "[[[...]]]"


# --- ASR environment -------------------------------------------------------------


def make_root(base, name, env=True, base_python=True, scripts=True):
    root = base / name
    env_dir = root.joinpath(*ENV_PARTS)
    if env:
        (env_dir / "Lib" / "site-packages").mkdir(parents=True)
        (env_dir / "Library" / "bin").mkdir(parents=True)
        if scripts:
            (env_dir / "Scripts").mkdir(parents=True)
    if base_python:
        (root.joinpath(*BASE_PARTS) / "Lib").mkdir(parents=True)
        (root.joinpath(*BASE_PARTS) / "DLLs").mkdir(parents=True)
    return root


def dirs(root):
    env_dir = root.joinpath(*ENV_PARTS)
    base = root.joinpath(*BASE_PARTS)
    return {"packages": str(env_dir / "Lib" / "site-packages"), "scripts": str(env_dir / "Scripts"),
            "libbin": str(env_dir / "Library" / "bin"), "lib": str(base / "Lib"),
            "dlls": str(base / "DLLs")}


@pytest.fixture
def process_state(monkeypatch, tmp_path):
    """sys.path, PATH, the executable and os.add_dll_directory, restored afterwards;
    registrations are recorded in order."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setenv("PATH", "/usr/bin")
    monkeypatch.delenv("VELMORA_PROJECT_ROOT", raising=False)
    # An interpreter too close to the file system root to give a candidate.
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python3"))
    registered = []

    def fake_add_dll_directory(path):
        registered.append(path)
        return ("handle", path)

    monkeypatch.setattr(os, "add_dll_directory", fake_add_dll_directory, raising=False)
    handles_before = len(scribe_runner._DLL_DIRECTORY_HANDLES)
    yield registered
    del scribe_runner._DLL_DIRECTORY_HANDLES[handles_before:]


def interpreter_in(root):
    """An executable A/B/C/python whose third ancestor is `root`."""
    exe_dir = root / "B" / "C"
    exe_dir.mkdir(parents=True)
    return str(exe_dir / "python")


def test_candidate_roots_environment_first_then_interpreter(process_state, monkeypatch, tmp_path):
    first, second = make_root(tmp_path, "one"), make_root(tmp_path, "two")
    monkeypatch.setattr(sys, "executable", interpreter_in(second))
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(first / "." / "sub" / ".."))
    assert scribe_runner.candidate_project_roots() == [first, second]
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", "")
    assert scribe_runner.candidate_project_roots() == [second]
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(second))
    assert scribe_runner.candidate_project_roots() == [second]
    link = tmp_path / "link"
    link.symlink_to(first)
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", "link")
    monkeypatch.chdir(tmp_path)
    assert scribe_runner.candidate_project_roots() == [first, second]
    monkeypatch.setattr(sys, "executable", "/python")
    assert scribe_runner.candidate_project_roots() == [first]


def dangling_interpreter(tmp_path):
    """A link whose target is still to be made: resolved all the same."""
    link = tmp_path / "bin" / "python"
    link.parent.mkdir()
    link.symlink_to(tmp_path / "root" / "B" / "C" / "python3.10")
    return link


def chained_interpreter(tmp_path):
    first = dangling_interpreter(tmp_path)
    second = tmp_path / "python-link"
    second.symlink_to(first)
    return second


def relative_target_interpreter(tmp_path):
    link = tmp_path / "bin" / "python"
    link.parent.mkdir()
    link.symlink_to(Path("..", "root", "envs", "asr", "python.exe"))
    return link


def parent_after_link_interpreter(tmp_path):
    """".." taken after the link it follows is resolved, not before."""
    (tmp_path / "up").symlink_to(tmp_path / "gone" / "root" / "X")
    return tmp_path / "up" / ".." / "B" / "python"


@pytest.mark.parametrize("interpreter", [dangling_interpreter, chained_interpreter,
                                         relative_target_interpreter,
                                         parent_after_link_interpreter])
def test_the_interpreter_root_is_found_as_path_resolve_finds_it(process_state, monkeypatch,
                                                                 tmp_path, interpreter):
    executable = str(interpreter(tmp_path))
    monkeypatch.setattr(sys, "executable", executable)
    assert scribe_runner.candidate_project_roots() == [Path(executable).resolve().parents[2]]


def test_a_link_loop_in_the_interpreters_path_is_no_os_error(process_state, monkeypatch,
                                                             tmp_path):
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    monkeypatch.setattr(sys, "executable", str(tmp_path / "loop"))
    with pytest.raises(RuntimeError) as expected:
        Path(sys.executable).resolve()
    with pytest.raises(RuntimeError) as raised:
        scribe_runner.candidate_project_roots()
    assert str(raised.value) == str(expected.value)


def test_two_roots_give_the_documented_orders(process_state, monkeypatch, tmp_path):
    first, second = make_root(tmp_path, "one"), make_root(tmp_path, "two")
    monkeypatch.setattr(sys, "executable", interpreter_in(second))
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(first))
    before = list(sys.path)
    handles_before = len(scribe_runner._DLL_DIRECTORY_HANDLES)
    scribe_runner.ensure_asr_runtime_paths()
    a, b = dirs(first), dirs(second)
    assert sys.path == [b["packages"], a["packages"]] + before + [a["lib"], a["dlls"], b["lib"], b["dlls"]]
    assert os.environ["PATH"] == os.pathsep.join(
        [b["dlls"], b["libbin"], b["scripts"], a["dlls"], a["libbin"], a["scripts"], "/usr/bin"])
    order = [a["scripts"], a["libbin"], a["dlls"], b["scripts"], b["libbin"], b["dlls"]]
    assert process_state == order
    assert scribe_runner._DLL_DIRECTORY_HANDLES[handles_before:] == [("handle", p) for p in order]

    # Again: nothing is added twice, every directory is registered again.
    path_text = os.environ["PATH"]
    after_first = list(sys.path)
    scribe_runner.ensure_asr_runtime_paths()
    assert sys.path == after_first and os.environ["PATH"] == path_text
    assert process_state == order + order


@pytest.mark.parametrize("path_before", [
    "", "::/usr/bin::", "/usr/bin:", "/a", None])
def test_path_stays_byte_identical_when_nothing_is_added(process_state, monkeypatch, tmp_path,
                                                        path_before):
    root = make_root(tmp_path, "root")
    d = dirs(root)
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(root))
    if path_before is None:
        monkeypatch.delenv("PATH")
        # Nothing exists to add: PATH stays absent.
        shutil.rmtree(root / "runtime")
    else:
        path_before = os.pathsep.join([path_before, d["dlls"], d["scripts"], d["libbin"]])
        monkeypatch.setenv("PATH", path_before)
    scribe_runner.ensure_asr_runtime_paths()
    assert os.environ.get("PATH") == path_before
    if path_before is not None:
        assert process_state == [d["scripts"], d["libbin"], d["dlls"]]


def test_present_entries_keep_their_place_and_near_misses_do_not_count(process_state, monkeypatch,
                                                                      tmp_path):
    root = make_root(tmp_path, "root")
    d = dirs(root)
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(root))
    monkeypatch.setenv("PATH", os.pathsep.join(["/x", d["scripts"], d["libbin"] + "/",
                                                d["dlls"].upper(), ""]))
    sys.path.append(d["packages"])
    scribe_runner.ensure_asr_runtime_paths()
    assert os.environ["PATH"] == os.pathsep.join(
        [d["dlls"], d["libbin"], "/x", d["scripts"], d["libbin"] + "/", d["dlls"].upper(), ""])
    assert process_state == [d["scripts"], d["libbin"], d["dlls"]]
    assert sys.path[-3:] == [d["packages"], d["lib"], d["dlls"]]
    assert sys.path.count(d["packages"]) == 1


def test_missing_directories_are_neither_added_nor_registered(process_state, monkeypatch, tmp_path):
    root = make_root(tmp_path, "root", base_python=False, scripts=False)
    d = dirs(root)
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(root))
    before = list(sys.path)
    scribe_runner.ensure_asr_runtime_paths()
    assert sys.path == [d["packages"]] + before
    assert os.environ["PATH"] == os.pathsep.join([d["libbin"], "/usr/bin"])
    assert process_state == [d["libbin"]]


def test_add_dll_directory_only_where_os_offers_it(process_state, monkeypatch, tmp_path):
    handles = scribe_runner._DLL_DIRECTORY_HANDLES
    count = len(handles)
    scribe_runner.add_dll_directory(path=tmp_path)
    assert process_state == [str(tmp_path)] and len(handles) == count + 1

    def refuse(path):
        raise FileNotFoundError(2, "not found", path)

    monkeypatch.setattr(os, "add_dll_directory", refuse)
    scribe_runner.add_dll_directory(str(tmp_path))
    assert len(handles) == count + 1

    def broken(path):
        raise ValueError("not an OS error")

    monkeypatch.setattr(os, "add_dll_directory", broken)
    with pytest.raises(ValueError, match="not an OS error"):
        scribe_runner.add_dll_directory(str(tmp_path))
    monkeypatch.delattr(os, "add_dll_directory")
    scribe_runner.add_dll_directory(str(tmp_path))
    assert len(handles) == count + 1


# --- transcription in-process ------------------------------------------------------


@pytest.fixture
def asr_root(process_state, monkeypatch, tmp_path):
    """A project root whose ASR environment holds the stand-in funasr and torch;
    modules imported during the test are forgotten afterwards."""
    root = make_root(tmp_path, "root")
    packages = Path(dirs(root)["packages"])
    shutil.copytree(STANDINS / "funasr", packages / "funasr")
    shutil.copytree(STANDINS / "torch", packages / "torch")
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(root))
    modules = set(sys.modules)
    importlib.invalidate_caches()
    yield root
    for name in set(sys.modules) - modules:
        del sys.modules[name]


def request_in(tmp_path, **changes):
    request = {}
    for key, name in (("model_path", "model"), ("vad_model_path", "vad"),
                      ("punc_model_path", "punc")):
        (tmp_path / name).mkdir(exist_ok=True)
        request[key] = str(tmp_path / name)
    (tmp_path / "audio.wav").write_bytes(b"RIFF")
    request["audio_path"] = str(tmp_path / "audio.wav")
    request["device"] = "cpu"
    request.update(changes)
    return request


def test_transcribe_cpu_never_imports_torch(asr_root, tmp_path):
    report = scribe_runner.transcribe(request=request_in(tmp_path))
    assert "torch" not in sys.modules
    assert list(report) == ["engine", "language", "transcript_text", "segments", "warnings"]
    assert report["engine"] == "funasr" and report["language"] == "zh"
    assert report["transcript_text"] == "你好，世界。今天天气很好。"
    assert [s["text"] for s in report["segments"]] == ["你好，世界。", "今天天气很好。"]
    assert report["warnings"] == []


@pytest.mark.parametrize("requested, cuda, expected_device, warned", [
    ("cpu", "1", "cpu", False),
    ("CPU", "", "CPU", False),
    ("mps", "", "mps", False),
    (" cuda:1 ", "", "cpu", True),
    (" cuda:1 ", "raise", "cpu", True),
    ("CUDA:1", "1", "CUDA:1", False),
    ("", "", "cpu", True),
    ("\u3000", "1", "cuda:0", False),
])
def test_resolve_device(asr_root, monkeypatch, requested, cuda, expected_device, warned):
    sys.path.insert(0, dirs(asr_root)["packages"])
    monkeypatch.setenv("VELMORA_STANDIN_CUDA", cuda)
    device, warnings = scribe_runner.resolve_device(requested_device=requested)
    shown = requested.strip() or "cuda:0"
    assert device == expected_device
    assert warnings == ([f"CUDA device {shown} was requested, but this ASR Python runtime cannot "
                         "access CUDA; falling back to CPU."] if warned else [])
    assert ("torch" in sys.modules) == shown.lower().startswith("cuda")


def test_transcribe_import_error_names_the_search_path_and_keeps_the_cause(process_state, tmp_path):
    # Another runner module imported later registers its own error translation.
    importlib.import_module("velmora_api.runners.cadence_runner")
    with pytest.raises(RuntimeError) as raised:
        scribe_runner.transcribe(request_in(tmp_path))
    error = raised.value
    assert isinstance(error.__cause__, ModuleNotFoundError)
    assert str(error) == ("Python package 'funasr' is not installed in the ASR environment: "
                          f"{error.__cause__}; sys.path={listed(sys.path)}")


def listed(entries):
    """The search path as the missing-toolkit message writes it: each entry in
    single quotes with its backslashes doubled, nothing else escaped."""
    return "[" + ", ".join("'" + entry.replace("\\", "\\\\") + "'" for entry in entries) + "]"


@pytest.mark.parametrize("entries, shown", [
    ([], "[]"),
    (["/opt/O'Brien/site-packages", "/usr/lib"], "['/opt/O'Brien/site-packages', '/usr/lib']"),
    (["C:\\Python310\\Lib", "\\\\server\\share"],
     "['C:\\\\Python310\\\\Lib', '\\\\\\\\server\\\\share']"),
    (['say "hi"', ""], "['say \"hi\"', '']"),
    (["tab\there", "line\nbreak\r", "\x1b\x7f"], "['tab\there', 'line\nbreak\r', '\x1b\x7f']"),
    (["no\u00a0break\u3000wide", "é\u2028"], "['no\u00a0break\u3000wide', 'é\u2028']"),
    # A folder name's undecodable byte, as standard error prints it.
    (["/srv/\udcff"], "['/srv/\\udcff']"),
])
def test_the_missing_toolkit_message_lists_the_search_path_unescaped(process_state, tmp_path,
                                                                     monkeypatch, entries, shown):
    assert listed(entries).encode("utf-8", "backslashreplace").decode("utf-8") == shown
    monkeypatch.delitem(sys.modules, "funasr", raising=False)
    monkeypatch.setattr(sys, "path", list(entries))
    with pytest.raises(RuntimeError) as raised:
        scribe_runner.transcribe(request_in(tmp_path))
    assert str(raised.value) == ("Python package 'funasr' is not installed in the ASR "
                                 f"environment: No module named 'funasr'; sys.path={shown}")


@pytest.mark.parametrize("request_value, expected", [
    ([], TypeError), ("text", TypeError), (None, TypeError), ({}, KeyError),
])
def test_transcribe_refuses_what_is_not_a_request(asr_root, request_value, expected):
    with pytest.raises(expected) as raised:
        scribe_runner.transcribe(request_value)
    with pytest.raises(expected) as python_raised:
        request_value["model_path"]
    assert str(raised.value) == str(python_raised.value)


def test_transcribe_empty_result(asr_root, tmp_path):
    request = request_in(tmp_path, language=0)
    (tmp_path / "model" / "standin.json").write_text('{"generate_result": []}')
    report = scribe_runner.transcribe(request)
    assert report == {"engine": "funasr", "language": "zh", "transcript_text": "",
                      "segments": [], "warnings": []}


def test_main_reads_sys_argv_and_returns_the_status(asr_root, tmp_path, monkeypatch, capsys):
    request = request_in(tmp_path, report_path=str(tmp_path / "out" / "report.json"))
    path = tmp_path / "request.json"
    path.write_text(__import__("json").dumps(request), encoding="utf-8")
    monkeypatch.setattr(sys, "argv", ["scribe_runner", "--request", str(path)])
    assert scribe_runner.main() == 0
    assert (tmp_path / "out" / "report.json").is_file()
    assert capsys.readouterr() == ("", "")

    shutil.rmtree(tmp_path / "vad")
    assert scribe_runner.main() == 1
    assert capsys.readouterr() == (
        "", f"FunASR failed: FunASR VAD model is missing: {tmp_path / 'vad'}\n")

    monkeypatch.setattr(sys, "argv", ["scribe_runner"])
    with pytest.raises(SystemExit) as exit_info:
        scribe_runner.main()
    assert exit_info.value.code == 2
    assert "--request" in capsys.readouterr().err

    monkeypatch.setattr(sys, "argv", ["scribe_runner", "--request", str(tmp_path / "none.json")])
    with pytest.raises(FileNotFoundError):
        scribe_runner.main()
