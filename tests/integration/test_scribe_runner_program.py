"""python3 -m scribe_runner --request PATH as the product runs it: the ASR
environment's interpreter with build/python on its path and the stand-in FunASR
installed under a temporary project root."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
BINARY_DIR = Path(os.environ.get("VELMORA_BINARY_DIR", SOURCE_DIR / "build")).resolve()
STANDINS = SOURCE_DIR / "tests" / "fixtures" / "standins" / "asr_site_packages"

EXPECTED_REPORT = """{
  "engine": "funasr",
  "language": "zh",
  "transcript_text": "你好，世界。今天天气很好。",
  "segments": [
    {
      "start_seconds": 0.38,
      "end_seconds": 1.3,
      "text": "你好，世界。"
    },
    {
      "start_seconds": 1.58,
      "end_seconds": 2.98,
      "text": "今天天气很好。"
    }
  ],
  "warnings": []
}"""


class ScribeJob:
    """A project root with the stand-in FunASR (and torch) in its ASR environment,
    three model folders, an audio file and a request writing its report to
    reports/report.json. Tests change `request` or `config` before running."""

    def __init__(self, base, with_funasr=True, with_torch=True):
        self.base = Path(base)
        self.root = self.base / "project"
        self.packages = self.root / "runtime" / "envs" / "windows" / "asr" / "Lib" / "site-packages"
        self.packages.mkdir(parents=True)
        if with_funasr:
            shutil.copytree(STANDINS / "funasr", self.packages / "funasr")
        if with_torch:
            shutil.copytree(STANDINS / "torch", self.packages / "torch")
        self.torch_log = self.base / "torch.log"
        self.config = {}
        self.request = {}
        for key, name in (("model_path", "paraformer"), ("vad_model_path", "vad"),
                          ("punc_model_path", "punc")):
            (self.base / name).mkdir()
            self.request[key] = str(self.base / name)
        self.audio = self.base / "clip.wav"
        self.audio.write_bytes(b"RIFF0000WAVE")
        self.request.update({"audio_path": str(self.audio), "device": "cpu",
                             "report_path": str(self.base / "reports" / "report.json")})

    @property
    def report_path(self):
        return Path(self.request["report_path"])

    def write_request(self, text=None, bom=False):
        (self.base / "paraformer" / "standin.json").write_text(json.dumps(self.config),
                                                               encoding="utf-8")
        path = self.base / "request.json"
        if text is None:
            text = json.dumps(self.request, ensure_ascii=False)
        path.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))
        return path

    def run(self, *args, env=None, bom=False):
        if not args:
            args = ("--request", str(self.write_request(bom=bom)))
        environment = dict(os.environ, VELMORA_PROJECT_ROOT=str(self.root),
                           VELMORA_STANDIN_TORCH_LOG=str(self.torch_log),
                           PYTHONPATH=str(BINARY_DIR / "python"), **(env or {}))
        environment.pop("VELMORA_STANDIN_CUDA", None)
        environment.update(env or {})
        return subprocess.run([sys.executable, "-m", "scribe_runner", *args], capture_output=True,
                              text=True, timeout=120, env=environment, cwd=self.base)

    def calls(self, name):
        log = self.base / "paraformer" / "calls.jsonl"
        entries = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
        return [e for e in entries if e["call"] == name]

    def report(self):
        return json.loads(self.report_path.read_text(encoding="utf-8"))

    def torch_imported(self):
        return self.torch_log.exists()


@pytest.fixture
def job(tmp_path):
    return ScribeJob(tmp_path)


def test_transcribes_through_the_toolkit_and_writes_the_exact_report(job):
    result = job.run(bom=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert job.report_path.read_bytes() == EXPECTED_REPORT.encode("utf-8")
    assert not job.torch_imported()
    model, = job.calls("AutoModel")
    assert list(model["kwargs"].items()) == [
        ("model", job.request["model_path"]), ("vad_model", job.request["vad_model_path"]),
        ("vad_kwargs", {"max_single_segment_time": 60000}),
        ("punc_model", job.request["punc_model_path"]), ("device", "cpu"),
        ("disable_update", True)]
    assert model["args"] == []
    assert model["sys_path"][0] == str(job.packages)
    generate, = job.calls("generate")
    assert (generate["args"], list(generate["kwargs"].items())) == (
        [], [("input", str(job.audio)), ("batch_size_s", 300), ("output_timestamp", True)])


def test_report_replaces_an_existing_file_and_paths_are_normalised(job):
    job.report_path.parent.mkdir()
    job.report_path.write_text("old report that is longer than the new one" * 100)
    job.request["model_path"] += "//"
    job.request["audio_path"] = str(job.base / "." / "clip.wav")
    job.request["language"] = {"code": "yue"}
    result = job.run()
    assert result.returncode == 0, result.stderr
    assert job.report()["language"] == {"code": "yue"}
    assert job.calls("AutoModel")[0]["kwargs"]["model"] == str(job.base / "paraformer")
    assert job.calls("generate")[0]["kwargs"]["input"] == str(job.audio)
    assert sorted(p.name for p in job.report_path.parent.iterdir()) == ["report.json"]


@pytest.mark.parametrize("device, cuda, expected_device, warned, torch_imported", [
    ("cpu", "1", "cpu", False, False),
    (" cuda:1 ", "0", "cpu", True, True),
    ("cuda:1", "1", "cuda:1", False, True),
    (None, "0", "cpu", True, True),
    ("", "raise", "cpu", True, True),
    (0, "1", "cuda:0", False, True),
])
def test_device_choice(job, device, cuda, expected_device, warned, torch_imported):
    if device is None:
        del job.request["device"]
    else:
        job.request["device"] = device
    result = job.run(env={"VELMORA_STANDIN_CUDA": cuda})
    assert result.returncode == 0, result.stderr
    shown = (str(device).strip() if device else "") or "cuda:0"
    warning = (f"CUDA device {shown} was requested, but this ASR Python runtime cannot access "
               "CUDA; falling back to CPU.")
    assert job.report()["warnings"] == ([warning] if warned else [])
    assert job.calls("AutoModel")[0]["kwargs"]["device"] == expected_device
    assert job.torch_imported() == torch_imported


def test_torch_that_cannot_be_imported_means_cpu(job):
    job.request["device"] = "cuda"
    result = job.run(env={"VELMORA_STANDIN_TORCH_IMPORT": "libcudart.so missing"})
    assert result.returncode == 0, result.stderr
    assert job.calls("AutoModel")[-1]["kwargs"]["device"] == "cpu"
    assert len(job.report()["warnings"]) == 1


@pytest.mark.parametrize("generate_result, language", [
    ([], None), (None, ""), ([{"key": "x"}], 0), (["text", {"text": "a"}], False),
    ({"text": "  "}, None),
])
def test_empty_recognition_result_still_succeeds(job, generate_result, language):
    job.config["generate_result"] = generate_result
    if language is not None:
        job.request["language"] = language
    result = job.run()
    assert result.returncode == 0, result.stderr
    assert job.report() == {"engine": "funasr", "language": "zh", "transcript_text": "",
                            "segments": [], "warnings": []}


def failure_line(result):
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.endswith("\n") and result.stderr.count("\n") == 1, result.stderr
    return result.stderr[:-1]


def test_missing_paths_are_checked_in_order(job):
    cases = [
        (("vad_model_path", "audio_path"), "FunASR VAD model is missing: {vad_model_path}"),
        (("model_path", "audio_path"), "FunASR Paraformer model is missing: {model_path}"),
        (("punc_model_path",), "FunASR punctuation model is missing: {punc_model_path}"),
        (("audio_path",), "Audio file is missing: {audio_path}"),
    ]
    original = dict(job.request)
    for missing, message in cases:
        job.request = dict(original)
        for key in missing:
            job.request[key] = original[key] + "-gone/"
        result = job.run()
        shown = {k: v.rstrip("/") for k, v in job.request.items() if isinstance(v, str)}
        assert failure_line(result) == "FunASR failed: " + message.format(**shown)
        assert not job.report_path.exists()


@pytest.mark.parametrize("key", ["model_path", "vad_model_path", "punc_model_path", "audio_path"])
def test_missing_required_key(job, key):
    del job.request[key]
    assert failure_line(job.run()) == f"FunASR failed: '{key}'"
    assert not job.report_path.exists()


@pytest.mark.parametrize("document", ["[]", '"text"', "5", "null"])
def test_request_that_is_not_an_object(job, document):
    try:
        json.loads(document)["model_path"]
    except Exception as error:  # noqa: BLE001 - the message Python gives is the oracle
        expected = str(error)
    request = job.write_request(text=document)
    assert failure_line(job.run("--request", str(request))) == "FunASR failed: " + expected


@pytest.mark.parametrize("config_key", ["raise_at_load", "raise_at_generate"])
def test_toolkit_failures(job, config_key):
    job.config[config_key] = "stand-in says no"
    assert failure_line(job.run()) == "FunASR failed: stand-in says no"
    assert not job.report_path.exists()


def test_toolkit_missing(tmp_path):
    job = ScribeJob(tmp_path, with_funasr=False)
    line = failure_line(job.run())
    prefix = ("FunASR failed: Python package 'funasr' is not installed in the ASR environment: "
              "No module named 'funasr'; sys.path=[")
    assert line.startswith(prefix) and line.endswith("]")
    assert repr(str(job.packages)) in line
    assert not job.torch_imported()


# Request files Python cannot read, by their bytes.
BROKEN_REQUESTS = {
    "bad_json": b"{\"model_path\": ",
    "bad_utf8": b'{"a": "\xff"}',
    "bad_utf8_first_byte": b"\xff{}",
    "bad_utf8_after_bom": b'\xef\xbb\xbf{"a": "\xe2\x82"}',
}


def python_reading_error(data):
    """The last line Python prints when its own reading of `data` as a request
    (UTF-8 with an optional byte-order mark, then JSON) ends the program."""
    import traceback

    try:
        json.loads(data.decode("utf-8-sig"))
    except ValueError as error:
        return traceback.format_exception_only(type(error), error)[-1].rstrip("\n")
    raise AssertionError("readable")


@pytest.mark.parametrize("change, last_line, exact", [
    ("no_file", "FileNotFoundError: ", False),
    *[(name, python_reading_error(data), True) for name, data in BROKEN_REQUESTS.items()],
    ("no_report_path", "KeyError: 'report_path'", True),
    ("report_dir_is_a_file", "", False),
])
def test_unguarded_errors_end_with_python_error_description(job, change, last_line, exact):
    args = ()
    if change == "no_file":
        args = ("--request", str(job.base / "missing.json"))
    elif change in BROKEN_REQUESTS:
        path = job.base / "broken.json"
        path.write_bytes(BROKEN_REQUESTS[change])
        args = ("--request", str(path))
    elif change == "no_report_path":
        del job.request["report_path"]
    else:
        (job.base / "reports").write_text("a file")
    result = job.run(*args)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "Traceback (most recent call last):" in result.stderr
    assert "FunASR failed" not in result.stderr
    last = result.stderr.splitlines()[-1]
    assert last == last_line if exact else last.startswith(last_line)
    assert not (job.base / "reports" / "report.json").is_file()


@pytest.mark.skipif(os.name != "posix", reason="POSIX file names are bytes")
@pytest.mark.parametrize("name, exists", [
    (b"\xff request.json", True),
    (b"caf\xe9.json", True),  # Latin-1
    (b"\xed\xa0\x80.json", True),  # a surrogate's bytes, not UTF-8 either
    (b"\xff missing.json", False),
])
def test_a_request_file_name_that_is_not_utf8_is_opened_as_python_opens_it(job, name, exists):
    """sys.argv carries such a name with surrogate escapes ('\udcff');
    os.fsencode gives its bytes back."""
    import traceback

    path = os.path.join(os.fsencode(job.base), name)
    if exists:
        os.rename(job.write_request(), path)
    result = job.run("--request", os.fsdecode(path))
    if exists:
        assert (result.returncode, result.stderr) == (0, "")
        assert job.report_path.read_bytes() == EXPECTED_REPORT.encode("utf-8")
        return
    with pytest.raises(FileNotFoundError) as error:
        open(os.fsdecode(path), encoding="utf-8-sig")
    expected = traceback.format_exception_only(error.type, error.value)[-1].rstrip("\n")
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == expected


@pytest.mark.parametrize("args, status, stream, text", [
    ((), 2, "stderr", "the following arguments are required: --request"),
    (("--request",), 2, "stderr", "expected one argument"),
    (("--request", "r.json", "extra"), 2, "stderr", "unrecognized arguments: extra"),
    (("--request", "r.json", "--bogus"), 2, "stderr", "unrecognized arguments: --bogus"),
    (("-h",), 0, "stdout", "Run local FunASR transcription"),
    (("--help",), 0, "stdout", "Path to request JSON"),
])
def test_command_line(job, args, status, stream, text):
    environment = dict(os.environ, PYTHONPATH=str(BINARY_DIR / "python"))
    result = subprocess.run([sys.executable, "-m", "scribe_runner", *args], capture_output=True,
                            text=True, timeout=60, env=environment, cwd=job.base)
    assert result.returncode == status
    assert text in getattr(result, stream)
    assert getattr(result, "stdout" if stream == "stderr" else "stderr") == ""
    assert "usage:" in getattr(result, stream)


def test_ctrl_c_during_recognition_is_not_a_failure_line(job):
    import signal
    import time

    job.config["sleep_seconds"] = 30
    request = job.write_request()
    environment = dict(os.environ, VELMORA_PROJECT_ROOT=str(job.root),
                       PYTHONPATH=str(BINARY_DIR / "python"))
    process = subprocess.Popen([sys.executable, "-m", "scribe_runner", "--request", str(request)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment, cwd=job.base)
    log = job.base / "paraformer" / "calls.jsonl"
    deadline = time.monotonic() + 60
    while not (log.exists() and '"generate"' in log.read_text(encoding="utf-8")):
        assert time.monotonic() < deadline and process.poll() is None
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode != 0
    assert stdout == ""
    assert "KeyboardInterrupt" in stderr and "FunASR failed" not in stderr
    assert not job.report_path.exists()
