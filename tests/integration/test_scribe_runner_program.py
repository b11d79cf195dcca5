"""python3 -m scribe_runner --request PATH as the product runs it: the ASR
environment's interpreter with build/python on its path and the stand-in FunASR
installed under a temporary project root."""

import json
import os
import subprocess
import sys

import pytest

from runner_jobs import BINARY_DIR, SCRIBE_REPORT, ScribeJob


@pytest.fixture
def job(tmp_path):
    return ScribeJob(tmp_path)


def test_transcribes_through_the_toolkit_and_writes_the_exact_report(job):
    result = job.run(bom=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert job.report_path.read_bytes() == SCRIBE_REPORT.encode("utf-8")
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
        assert job.report_path.read_bytes() == SCRIBE_REPORT.encode("utf-8")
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
