"""Every runner against bad requests: each key given every wrong JSON type,
empty texts, paths to folders and to missing files, names with non-ASCII
characters, spaces and line breaks, two outputs on one file, an output over
the user's recording. Each case ends with its status and one clear failure
line, writes no report and nothing beside the named outputs, and leaves an
existing report and the input files as they were.

The tables run each runner's main in this process (the same job code the
programs run); a few rows also run as the real programs."""

import hashlib
import json
import os
import shutil
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from runner_jobs import CadenceJob, ParlanceJob, ScribeJob

# One value of every JSON type the request could hold, and the empty text.
WRONG_VALUES = [
    ("null", None), ("false", False), ("true", True), ("zero", 0), ("number", 2.5),
    ("empty string", ""), ("string", "word"), ("empty array", []), ("array", ["a"]),
    ("empty object", {}), ("object", {"a": 1}),
]
UNUSUAL_NAME = "Grüße 声音 with spaces\nand a line break"
OLD_REPORT = b'{"an earlier": "report"}'


def type_error(value):
    """What Path(value) raises for a value that is not a text, from CPython."""
    try:
        Path(value)
    except TypeError as error:
        return str(error)
    return None


def float_error(value):
    try:
        float(value)
    except (TypeError, ValueError) as error:
        return str(error)
    return None


# --- what a run leaves behind -------------------------------------------------

def snapshot(root):
    """Every entry below `root` (links not followed) with a digest of its
    bytes; the stand-ins' own call logs are not the runner's writing."""
    entries = {}
    for path in [root, *root.rglob("*")]:
        if path.name == "calls.jsonl" or "__pycache__" in path.parts:
            continue
        if path.is_symlink():
            entries[path] = ("link", os.readlink(path))
        elif path.is_dir():
            entries[path] = ("dir",)
        else:
            entries[path] = ("file", hashlib.sha256(path.read_bytes()).hexdigest())
    return entries


def named_outputs(request, keys, beside_output=None):
    """The files a request names as outputs, their folders, and the file the
    job writes beside its output WAV."""
    named = set()
    for key in keys:
        value = request.get(key)
        if isinstance(value, str) and value:
            path = Path(os.path.abspath(value))
            named.add(path)
            named.update(path.parents)
    if beside_output and isinstance(request.get("output_wav_path"), str):
        named.add(Path(os.path.abspath(request["output_wav_path"])).parent / beside_output)
    return named


def assert_nothing_else_written(before, after, allowed):
    changed = sorted(str(p) for p in before if after.get(p) != before[p] and p not in allowed)
    assert changed == [], "changed or removed"
    added = sorted(str(p) for p in set(after) - set(before) if p not in allowed)
    assert added == [], "written beside the named outputs"


class Outcome:
    """Status and standard error of one run, in this process or as a program."""

    def __init__(self, status, err):
        self.status = status
        self.err = err


def assert_outcome(outcome, status, first_line, traceback=False, raised=False):
    """Status 0 with nothing on standard error, or the failure: exactly one
    line (the product's), followed only by the traceback where the runner
    prints one; an unguarded error ends with its one "Kind: message" line."""
    assert outcome.status == status, outcome.err
    if status == 0:
        assert outcome.err == ""
        return
    lines = outcome.err.splitlines()
    if raised:
        assert lines[-1] == first_line
        return
    if first_line is not None:
        assert lines[0] == first_line
    if traceback:
        assert lines[1] == "Traceback (most recent call last):", outcome.err
    else:
        assert len(lines) == 1, outcome.err
    assert outcome.err.endswith("\n")


# --- the two synthesis runners ------------------------------------------------

SYNTHESIS_OUTPUTS = ["output_wav_path", "output_lip16k_wav_path", "report_path"]


class Synthesis:
    """How one synthesis runner is driven and what it says."""

    def __init__(self, job_class, runner, module, traceback, beside_output):
        self.job_class = job_class
        self.runner = runner
        self.module = module
        self.traceback = traceback
        self.beside_output = beside_output

    def __repr__(self):
        return self.runner


def cadence_module():
    from velmora_api.runners import cadence_runner
    return cadence_runner


def parlance_module():
    import parlance_runner
    return parlance_runner


SYNTHESIS = [Synthesis(CadenceJob, "CosyVoice3", cadence_module, False, "reference_prompt.wav"),
             Synthesis(ParlanceJob, "IndexTTS1", parlance_module, True, None)]


def synthesis_expectation(runner, key, value):
    """(status, message) of a request whose `key` holds `value`, as documented:
    path keys take only texts, falsy values mean the default where there is
    one, echoed values may be anything."""
    cadence = runner.runner == "CosyVoice3"
    paths = {"repo_dir", "model_dir", *SYNTHESIS_OUTPUTS}
    if key in paths:
        if isinstance(value, str):
            return None  # a path text: the path tables below
        return 1, type_error(value)
    if key == "reference_audio_path":
        if not value:
            return 1, f"{runner.runner} zero-shot synthesis requires reference_audio_path"
        if isinstance(value, str):
            return 1, (f"Reference audio not found: {value}" if cadence
                       else f"audio prompt not found: {value!r}")
        # CosyVoice3 reads it as a path; IndexTTS1 hands its text form on.
        return 1, type_error(value) if cadence else f"audio prompt not found: {str(value)!r}"
    if key == "ffmpeg_exe":
        if not value:
            return 0, None
        if isinstance(value, str):
            return 1, f"[Errno 2] No such file or directory: {value!r}"
        return 1, f"ffmpeg_exe must be a string, not {type(value).__name__}"
    if key == "params":
        if not value or isinstance(value, dict):
            return 0, None
        return 1, f"'{type(value).__name__}' object has no attribute 'get'"
    if key == "params.speed":
        if float_error(value):
            return 1, float_error(value)
        if float(value) <= 0:
            return 1, f"speed must be positive, got {float(value)!r}"
        return 0, None
    if key == "text" and cadence and not isinstance(value, str):
        # The toolkit's text front end takes only texts.
        return 1, f"text_normalize expects a str, got {value!r}"
    if key == "text" and cadence and value == "":
        return 1, "No audio generated"  # no chunks to speak
    # model_id, mode and the truth-value parameters take any value.
    return 0, None


def synthesis_keys(runner):
    keys = ["repo_dir", "model_dir", *SYNTHESIS_OUTPUTS, "reference_audio_path", "text",
            "model_id", "ffmpeg_exe", "params", "params.fp16", "params.mode"]
    if runner.runner == "CosyVoice3":
        keys += ["params.text_frontend", "params.speed", "params.prompt_text"]
    else:
        keys += ["params.cuda_kernel"]
    return keys


def synthesis_type_cases():
    for runner in SYNTHESIS:
        for key in synthesis_keys(runner):
            for name, value in WRONG_VALUES:
                expected = synthesis_expectation(runner, key, value)
                if expected is not None:
                    yield pytest.param(runner, key, value, *expected,
                                       id=f"{runner.runner}-{key}-{name}")


def set_key(request, key, value):
    if key.startswith("params."):
        request["params"] = dict(request["params"] or {})
        request["params"][key.split(".", 1)[1]] = value
    else:
        request[key] = value


@pytest.fixture
def in_scratch_folder(tmp_path, monkeypatch):
    """Relative paths ("." for an empty text) resolve in an empty folder of
    the test's own."""
    scratch = tmp_path / "cwd"
    scratch.mkdir()
    monkeypatch.chdir(scratch)
    return scratch


def run_synthesis_case(runner, job, capsys):
    """Runs the job in this process with an earlier report at its report path
    (when that is a file path the case leaves alone), and checks that nothing
    but the named outputs was written. Returns the outcome and whether the
    earlier report was replaced."""
    report = job.out_dir / "report.json"
    job.out_dir.mkdir(exist_ok=True)
    report.write_bytes(OLD_REPORT)
    request_path = job.write()
    before = snapshot(job.root)
    capsys.readouterr()
    status = runner.module().main(["--request", str(request_path)])
    outcome = Outcome(status, capsys.readouterr().err)
    after = snapshot(job.root)
    allowed = named_outputs(job.request, SYNTHESIS_OUTPUTS, runner.beside_output)
    if status != 0:
        allowed.discard(report)
        allowed.discard(Path(os.path.abspath(job.request["report_path"]))
                        if isinstance(job.request.get("report_path"), str) else None)
    assert_nothing_else_written(before, after, allowed)
    if status != 0:
        assert report.read_bytes() == OLD_REPORT
        assert not [p for p in set(after) - set(before) if p.name == "report.json"]
    return outcome


@pytest.mark.parametrize("runner, key, value, status, message", synthesis_type_cases())
def test_every_key_given_every_wrong_type(tmp_path, in_scratch_folder, fresh_imports, capsys,
                                          runner, key, value, status, message):
    job = runner.job_class(tmp_path)
    set_key(job.request, key, value)
    outcome = run_synthesis_case(runner, job, capsys)
    first_line = None if message is None else f"{runner.runner} runner failed: {message}"
    assert_outcome(outcome, status, first_line, traceback=runner.traceback)
    if status == 0:
        assert json.loads(job.report_path.read_text(encoding="utf-8"))["outputs"]


# --- scribe_runner ------------------------------------------------------------

SCRIBE_PATHS = [("model_path", "FunASR Paraformer model"), ("vad_model_path", "FunASR VAD model"),
                ("punc_model_path", "FunASR punctuation model"), ("audio_path", "Audio file")]


@pytest.fixture
def scribe(tmp_path, in_scratch_folder, fresh_imports, monkeypatch, capsys):
    """A transcription job with the stand-in FunASR, run through the module's
    main in this process. run() returns the outcome; an error main lets pass
    ends the run as the interpreter would end it: status 1 and its
    "Kind: message" line."""
    import scribe_runner

    job = ScribeJob(tmp_path / "job")
    monkeypatch.setenv("VELMORA_PROJECT_ROOT", str(job.root))
    monkeypatch.setenv("PATH", os.environ.get("PATH", ""))  # the job edits PATH

    def run():
        old_report = job.base / "reports" / "report.json"
        old_report.parent.mkdir(exist_ok=True)
        old_report.write_bytes(OLD_REPORT)
        request_path = job.write_request()
        before = snapshot(tmp_path)
        monkeypatch.setattr(sys, "argv", ["scribe_runner", "--request", str(request_path)])
        capsys.readouterr()
        try:
            outcome = Outcome(scribe_runner.main(), capsys.readouterr().err)
            outcome.raised = False
        except Exception as error:  # noqa: BLE001 - the unguarded end of main
            outcome = Outcome(1, capsys.readouterr().err + f"{type(error).__name__}: {error}\n")
            outcome.raised = True
        after = snapshot(tmp_path)
        allowed = named_outputs(job.request, ["report_path"]) if outcome.status == 0 else set()
        if outcome.status == 0 and isinstance(job.request.get("report_path"), str):
            allowed.add(old_report)
        assert_nothing_else_written(before, after, allowed)
        if outcome.status != 0:
            assert old_report.read_bytes() == OLD_REPORT
        return outcome

    job.run_here = run
    return job


def scribe_expectation(key, value):
    """(status, message, raised): the four paths take the text form of any
    value (str() of it, "." for the empty text), device and language any
    value; a report path that is not a text fails after the work, unguarded."""
    labels = dict(SCRIBE_PATHS)
    if key in labels:
        text = str(Path(str(value)))
        if text == ".":
            return 0, None, False  # the (existing) working folder
        return 1, f"FunASR failed: {labels[key]} is missing: {text}", False
    if key == "report_path":
        if isinstance(value, str):
            return None
        return 1, f"TypeError: {type_error(value)}", True
    return 0, None, False


def scribe_type_cases():
    for key in [*dict(SCRIBE_PATHS), "device", "language", "report_path"]:
        for name, value in WRONG_VALUES:
            expected = scribe_expectation(key, value)
            if expected is not None:
                yield pytest.param(key, value, *expected, id=f"FunASR-{key}-{name}")


@pytest.mark.parametrize("key, value, status, message, raised", scribe_type_cases())
def test_every_scribe_key_given_every_wrong_type(scribe, key, value, status, message, raised):
    scribe.request[key] = value
    outcome = scribe.run_here()
    assert outcome.raised == raised
    assert_outcome(outcome, status, message, raised=raised)
    if status == 0:
        assert scribe.report()["engine"] == "funasr"


# --- paths: folders, missing files, unusual names -----------------------------

def folder(job):
    path = job.root / "a folder"
    path.mkdir()
    return str(path)


def missing(job):
    return str(job.root / "missing" / "name.wav")


def unusual_copy(source, folder=None):
    """A copy of `source` (file or tree) under a name with non-ASCII
    characters, spaces and a line break, in `folder` (default: beside it)."""
    target = (folder or source.parent) / UNUSUAL_NAME
    if source.is_dir():
        shutil.copytree(source, target)
    else:
        shutil.copyfile(source, target)
    return str(target)


def unusual_model(job):
    target = job.model_dir.parent / UNUSUAL_NAME
    job.model_dir.rename(target)
    job.model_dir = target
    return str(target)


def unusual_ffmpeg(job):
    folder_path = job.root / UNUSUAL_NAME
    folder_path.mkdir()
    (folder_path / "ffmpeg é").symlink_to(shutil.which("ffmpeg"))
    return str(folder_path / "ffmpeg é")


def cadence_or_parlance(cadence, parlance):
    return lambda runner, path: (cadence if runner.runner == "CosyVoice3" else parlance)(path)


IS_A_DIRECTORY = lambda runner, path: f"[Errno 21] Is a directory: {str(Path(path))!r}"  # noqa: E731
NOT_FOUND = lambda runner, path: f"[Errno 2] No such file or directory: {path!r}"  # noqa: E731
REPO_MISSING = cadence_or_parlance(lambda p: "No module named 'cosyvoice'",
                                   lambda p: "No module named 'indextts'")

# (key, variant, value from the job, status, message from runner and value)
EMPTY = lambda job: ""  # noqa: E731 - Path("") is ".", the working folder

SYNTHESIS_PATH_CASES = [
    ("repo_dir", "empty", EMPTY, 1, REPO_MISSING),
    ("model_dir", "empty", EMPTY, 0, None),
    ("output_wav_path", "empty", EMPTY, 1, IS_A_DIRECTORY),
    ("output_lip16k_wav_path", "empty", EMPTY, 1, IS_A_DIRECTORY),
    ("report_path", "empty", EMPTY, 1, IS_A_DIRECTORY),
    ("repo_dir", "folder", folder, 1, REPO_MISSING),
    ("repo_dir", "missing", missing, 1, REPO_MISSING),
    ("repo_dir", "unusual name", lambda j: unusual_copy(Path(j.request["repo_dir"]), j.root),
     0, None),
    ("model_dir", "unusual name", unusual_model, 0, None),
    ("output_wav_path", "folder", folder, 1, IS_A_DIRECTORY),
    ("output_wav_path", "missing folder", missing, 0, None),
    ("output_wav_path", "unusual name", lambda j: str(j.root / UNUSUAL_NAME / "voice é.wav"), 0,
     None),
    ("output_lip16k_wav_path", "folder", folder, 1, IS_A_DIRECTORY),
    ("output_lip16k_wav_path", "missing folder", missing, 1, NOT_FOUND),
    ("output_lip16k_wav_path", "unusual name", lambda j: str(j.out_dir / UNUSUAL_NAME), 0, None),
    ("report_path", "folder", folder, 1, IS_A_DIRECTORY),
    ("report_path", "missing folder", missing, 1, NOT_FOUND),
    ("report_path", "unusual name", lambda j: str(j.out_dir / UNUSUAL_NAME), 0, None),
    ("reference_audio_path", "folder", folder, 1,
     cadence_or_parlance(lambda p: f"[Errno 21] Is a directory: {p!r}",
                         lambda p: f"audio prompt not found: {p!r}")),
    ("reference_audio_path", "missing", missing, 1,
     cadence_or_parlance(lambda p: f"Reference audio not found: {p}",
                         lambda p: f"audio prompt not found: {p!r}")),
    ("reference_audio_path", "missing unusual name", lambda j: str(j.root / UNUSUAL_NAME), 1,
     cadence_or_parlance(lambda p: "Reference audio not found: " + p.replace("\n", "\\n"),
                         lambda p: f"audio prompt not found: {p!r}")),
    ("reference_audio_path", "unusual name", lambda j: unusual_copy(j.reference), 0, None),
    ("ffmpeg_exe", "folder", folder, 1, lambda r, p: f"[Errno 13] Permission denied: {p!r}"),
    ("ffmpeg_exe", "missing", missing, 1, NOT_FOUND),
    ("ffmpeg_exe", "unusual name", unusual_ffmpeg, 0, None),
]


def synthesis_path_cases():
    for runner in SYNTHESIS:
        for key, variant, make, status, message in SYNTHESIS_PATH_CASES:
            yield pytest.param(runner, key, make, status, message,
                               id=f"{runner.runner}-{key}-{variant}")


@pytest.mark.parametrize("runner, key, make, status, message", synthesis_path_cases())
def test_path_values(tmp_path, in_scratch_folder, fresh_imports, capsys, runner, key, make,
                     status, message):
    job = runner.job_class(tmp_path)
    value = make(job)
    job.request[key] = value
    outcome = run_synthesis_case(runner, job, capsys)
    first_line = None if message is None else f"{runner.runner} runner failed: {message(runner, value)}"
    assert_outcome(outcome, status, first_line, traceback=runner.traceback)
    if status == 0:
        assert json.loads(job.report_path.read_text(encoding="utf-8"))["outputs"]


def output_clashes(runner):
    """(name, changes to the request, key named first, key named second)."""
    cases = [("lip-sync copy on the output WAV", {"output_lip16k_wav_path": "out/voice.wav"},
              "output_lip16k_wav_path", "output_wav_path"),
             ("report on the output WAV", {"report_path": "out/voice.wav"},
              "report_path", "output_wav_path"),
             ("report on the lip-sync copy, spelled otherwise",
              {"output_lip16k_wav_path": "out/x.wav", "report_path": "out/../out/./x.wav"},
              "report_path", "output_lip16k_wav_path")]
    if runner.runner == "CosyVoice3":
        cases += [("output WAV on the prepared reference",
                   {"output_wav_path": "out/reference_prompt.wav"},
                   "output_wav_path", "prepared_reference_audio_path"),
                  ("report on the prepared reference", {"report_path": "out/reference_prompt.wav"},
                   "report_path", "prepared_reference_audio_path")]
    return cases


def output_clash_cases():
    for runner in SYNTHESIS:
        for name, changes, first, second in output_clashes(runner):
            yield pytest.param(runner, changes, first, second, id=f"{runner.runner}-{name}")


@pytest.mark.parametrize("runner, changes, first, second", output_clash_cases())
def test_two_outputs_on_one_file_fail_before_any_work(tmp_path, in_scratch_folder, fresh_imports,
                                                     capsys, runner, changes, first, second):
    job = runner.job_class(tmp_path)
    for key, relative in changes.items():
        job.request[key] = str(job.root / relative)
    outcome = run_synthesis_case(runner, job, capsys)
    assert_outcome(outcome, 1, f"{runner.runner} runner failed: {first} names the same file as "
                               f"{second}: {job.request[first]!r}", traceback=runner.traceback)
    assert not job.calls()  # the model was never loaded
    assert sorted(p.name for p in job.out_dir.iterdir()) == ["report.json"]


# Values that are no text but name a file by their text form: str(value).
NOT_TEXT_REFERENCES = [123, 2.5, True, ["a"]]


def not_text_reference_cases():
    for runner in SYNTHESIS:
        for value in NOT_TEXT_REFERENCES:
            yield pytest.param(runner, value, id=f"{runner.runner}-{value!r}")


@pytest.mark.parametrize("runner, value", not_text_reference_cases())
def test_a_recording_named_by_a_value_that_is_no_text_is_never_written_over(
        tmp_path, in_scratch_folder, fresh_imports, capsys, runner, value):
    """IndexTTS1 hands the toolkit str(value) as the recording: an output of
    that name is refused before any work. CosyVoice3 reads only a text as the
    recording and fails on the value itself, at its step."""
    job = runner.job_class(tmp_path)
    recording = in_scratch_folder / str(value)
    shutil.copyfile(job.reference, recording)
    original = recording.read_bytes()
    job.request.update(reference_audio_path=value, output_wav_path=str(value))
    outcome = run_synthesis_case(runner, job, capsys)
    if runner.runner == "IndexTTS1":
        message = f"output_wav_path names the same file as reference_audio_path: {str(value)!r}"
        assert not job.calls()  # the model was never loaded
    else:
        message = type_error(value)
    assert_outcome(outcome, 1, f"{runner.runner} runner failed: {message}",
                   traceback=runner.traceback)
    assert recording.read_bytes() == original


def request_file_clashes(runner):
    """(name, key, value from the request file's path)."""
    cases = [("report", "report_path", str),
             ("report, spelled otherwise", "report_path",
              lambda path: str(path.parent / "out" / ".." / path.name)),
             ("output WAV", "output_wav_path", str),
             ("lip-sync copy", "output_lip16k_wav_path", str)]
    if runner.runner == "CosyVoice3":
        cases.append(("subtitles", "subtitle_srt_path", str))
    return cases


def request_file_clash_cases():
    for runner in SYNTHESIS:
        for name, key, value in request_file_clashes(runner):
            yield pytest.param(runner, key, value, id=f"{runner.runner}-{name}")


@pytest.mark.parametrize("runner, key, value", request_file_clash_cases())
def test_an_output_over_the_request_document_fails_before_any_work(
        tmp_path, in_scratch_folder, fresh_imports, capsys, runner, key, value):
    job = runner.job_class(tmp_path)
    request_path = job.root / "request.json"  # where job.write() puts it
    job.request[key] = value(request_path)
    outcome = run_synthesis_case(runner, job, capsys)
    assert_outcome(outcome, 1, f"{runner.runner} runner failed: {key} names the same file as the "
                               f"request document: {job.request[key]!r}",
                   traceback=runner.traceback)
    assert json.loads(request_path.read_text(encoding="utf-8")) == job.request
    assert not job.calls()


SCRIBE_PATH_CASES = [
    # (key, variant, value from the job, status, message from the value)
    *[(key, "folder", folder, 0, None) for key, _ in SCRIBE_PATHS],
    *[(key, "missing", missing, 1, lambda p, label=label: f"FunASR failed: {label} is missing: {p}")
      for key, label in SCRIBE_PATHS],
    ("audio_path", "missing unusual name", lambda j: str(j.base / UNUSUAL_NAME), 1,
     lambda p: "FunASR failed: Audio file is missing: " + p.replace("\n", "\\n")),
    # A NUL names no file (Path.exists() is False), though the system would
    # read the name only up to it and find the recording.
    *[(key, "NUL in name", lambda j: str(j.audio) + "\0.txt", 1,
       lambda p, label=label: f"FunASR failed: {label} is missing: {p}")
      for key, label in SCRIBE_PATHS],
    ("audio_path", "unusual name", lambda j: unusual_copy(j.audio), 0, None),
    ("model_path", "unusual name", lambda j: unusual_copy(j.base / "paraformer"), 0, None),
    ("report_path", "folder", folder, 1,
     lambda p: f"FunASR failed: [Errno 21] Is a directory: {p!r}"),
    ("report_path", "missing folder", missing, 0, None),
    ("report_path", "unusual name", lambda j: str(j.base / UNUSUAL_NAME / "report é.json"), 0,
     None),
]


@pytest.mark.parametrize("key, make, status, message",
                         [pytest.param(*c[:1], *c[2:], id=f"FunASR-{c[0]}-{c[1]}")
                          for c in SCRIBE_PATH_CASES])
def test_scribe_path_values(scribe, key, make, status, message):
    value = make(SimpleNamespace(root=scribe.base, base=scribe.base, audio=scribe.audio))
    scribe.request[key] = value
    outcome = scribe.run_here()
    assert_outcome(outcome, status, None if message is None else message(value))
    if status == 0:
        assert scribe.report()["engine"] == "funasr"


@pytest.mark.parametrize("report", ["folder", "audio file"])
@pytest.mark.parametrize("key, label", SCRIBE_PATHS)
def test_a_scribe_job_reports_its_missing_path_before_refusing_its_report_path(scribe, key, label,
                                                                              report):
    missing = str(scribe.base / "nowhere")
    scribe.request[key] = missing
    scribe.request["report_path"] = (folder(SimpleNamespace(root=scribe.base))
                                     if report == "folder" else scribe.request["audio_path"])
    outcome = scribe.run_here()
    assert_outcome(outcome, 1, f"FunASR failed: {label} is missing: {missing}")


@pytest.mark.parametrize("spelling", ["same text", "other spelling", "hard link", "symbolic link"])
def test_a_scribe_report_over_the_recording_fails_before_any_work(scribe, spelling):
    audio = scribe.audio
    if spelling == "hard link":
        os.link(audio, scribe.base / "hard.wav")
        scribe.request["audio_path"] = str(scribe.base / "hard.wav")
    elif spelling == "symbolic link":
        (scribe.base / "soft.wav").symlink_to(audio)
        scribe.request["audio_path"] = str(scribe.base / "soft.wav")
    report = str(audio) if spelling != "other spelling" else str(
        scribe.base / "reports" / ".." / audio.name)
    scribe.request["report_path"] = report
    original = audio.read_bytes()
    outcome = scribe.run_here()
    assert_outcome(outcome, 1, f"FunASR failed: report_path names the same file as audio_path: "
                               f"{str(Path(report))!r}")
    assert audio.read_bytes() == original
    assert not (scribe.base / "paraformer" / "calls.jsonl").exists()


@pytest.mark.parametrize("key", ["report_path", "subtitle_srt_path", "subtitle_vtt_path"])
def test_a_scribe_output_over_the_request_document_fails_before_any_work(scribe, key):
    request_path = scribe.base / "request.json"  # where the job's request is written
    scribe.request[key] = str(request_path)
    outcome = scribe.run_here()
    assert_outcome(outcome, 1, f"FunASR failed: {key} names the same file as the request "
                               f"document: {str(request_path)!r}")
    assert json.loads(request_path.read_text(encoding="utf-8")) == scribe.request
    assert not (scribe.base / "paraformer" / "calls.jsonl").exists()


# --- a few rows as the real programs ----------------------------------------

@pytest.mark.parametrize("runner", SYNTHESIS, ids=repr)
def test_program_rows_keep_to_one_failure_line(tmp_path, runner):
    """A line break in a missing recording's name, and two outputs on one
    file, through the console programs' own standard error and status."""
    job = runner.job_class(tmp_path)
    job.request["reference_audio_path"] = str(job.root / UNUSUAL_NAME)
    result = job.run_program()
    expected = (f"Reference audio not found: {job.root / UNUSUAL_NAME}".replace("\n", "\\n")
                if runner.runner == "CosyVoice3"
                else f"audio prompt not found: {str(job.root / UNUSUAL_NAME)!r}")
    assert_outcome(Outcome(result.returncode, result.stderr), 1,
                   f"{runner.runner} runner failed: {expected}", traceback=runner.traceback)

    job = runner.job_class(tmp_path / "clash")
    job.request["report_path"] = job.request["output_wav_path"]
    result = job.run_program()
    assert_outcome(Outcome(result.returncode, result.stderr), 1,
                   f"{runner.runner} runner failed: report_path names the same file as "
                   f"output_wav_path: {job.request['report_path']!r}", traceback=runner.traceback)
    assert not job.calls()


def test_scribe_program_rows(tmp_path):
    """python -m scribe_runner: a report path that is not a text ends, after
    the work, with Python's own error and writes no file named "None"; a
    report over the recording fails before the work."""

    job = ScribeJob(tmp_path)
    job.request["report_path"] = None
    result = job.run()
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "TypeError: expected str, bytes or os.PathLike object, not NoneType")
    assert not (job.base / "None").exists()

    job.request["report_path"] = str(job.audio)
    original = job.audio.read_bytes()
    result = job.run()
    assert (result.returncode, result.stderr) == (
        1, f"FunASR failed: report_path names the same file as audio_path: {str(job.audio)!r}\n")
    assert job.audio.read_bytes() == original


@pytest.mark.parametrize("runner", SYNTHESIS, ids=repr)
def test_a_worker_meets_the_checks_before_the_work_as_python_errors(tmp_path, fresh_imports,
                                                                    runner):
    """run_synthesis raises what a Python worker can catch by type."""
    import time

    job = runner.job_class(tmp_path)
    job.write()
    module = runner.module()
    clash = dict(job.request, report_path=job.request["output_wav_path"])
    with pytest.raises(ValueError, match="^report_path names the same file as output_wav_path: "):
        module.run_synthesis(clash, time.time())
    (tmp_path / "a folder").mkdir()
    folder_output = dict(job.request, output_lip16k_wav_path=str(tmp_path / "a folder"))
    with pytest.raises(IsADirectoryError) as raised:
        module.run_synthesis(folder_output, time.time())
    assert raised.value.filename == str(tmp_path / "a folder")
    assert not job.calls()
