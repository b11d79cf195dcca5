"""cadence_runner as the product's Python worker calls it: every code point of a
text survives the crossing, AudioInfo is a named tuple, and errors arrive with
Python's own exception types."""

import collections
import json
import os
import pickle
import re
import shutil
import subprocess
import time
import wave

import pytest

from python_oracle import first_key_read_error
from velmora_api.runners import cadence_runner

# Texts whose ends a byte-order-mark-aware codec would eat or turn around.
TEXTS = [
    "\ufeff",
    "\ufffe",
    "\ufeffx\ufeff",
    "\ufffex\ufffe",
    "\ufeff\U0001F600\ufffe",
    "\U0010FFFF\U00010000",
    "a\x00b",
    "\ufeff \ufeff",
    "中文\ufeff",
    "\xe9\xff\x80",
    "\ud7ff\ue000\uffff",
]


class EchoFrontend:
    """A model front end that records what it is given and hands it back."""

    def __init__(self):
        self.seen = []

    def text_normalize(self, text, split, text_frontend):
        self.seen.append(text)
        return [text] if split else text


class EchoModel:
    def __init__(self):
        self.frontend = EchoFrontend()


@pytest.mark.parametrize("text", TEXTS)
def test_every_code_point_crosses_both_ways(text):
    c = cadence_runner
    assert c.prompt_text_for_cosyvoice3(text) == c.PROMPT_PREFIX + text
    assert c.prompt_text_for_cosyvoice3(text + "<|endofprompt|>") == text + "<|endofprompt|>"
    assert c.split_synthesis_chunk_by_length(text, 60) == [text]
    assert c.repair_bad_synthesis_chunk_boundaries([text, text], 60) == [text, text]
    assert c.natural_split_index(text + ",", 60, ",") == len(text)
    assert c.natural_split_index(",", 60, text + ",") == 0
    merged = [text.strip()] if text.strip() else []
    assert c.merge_short_synthesis_chunks([text], "") == merged
    assert c.merge_short_synthesis_chunks([text], text, min_chunk_chars=-1) == merged

    model = EchoModel()
    assert c.normalize_prompt_text(model, text, True) == text
    assert c.synthesis_text_chunks(model, text, text, True) == merged
    assert model.frontend.seen == [text, text]
    assert c.normalize_prompt_text(model, text, False) == text
    assert c.synthesis_text_chunks(model, text, "", False) == merged

    timer = c.StageTimer()
    timer.mark(text)
    assert list(timer.snapshot()) == [text + "_seconds", "total_elapsed_seconds"]


@pytest.mark.parametrize("text", ["\ud800", "a\udfff", "\udc80\ud800x", "\U0001F600\ud83d"])
def test_a_text_holding_a_lone_surrogate_is_not_taken(text):
    # No chunk could be written out for such a text: it is refused at the call.
    with pytest.raises(TypeError):
        cadence_runner.split_synthesis_chunk_by_length(text, 60)
    with pytest.raises(TypeError):
        cadence_runner.merge_short_synthesis_chunks(["ok", text], "")


def test_the_empty_text_and_the_reported_cases():
    c = cadence_runner
    assert c.merge_short_synthesis_chunks(["\ufeffx\ufeff"], "") == ["\ufeffx\ufeff"]
    assert c.split_synthesis_chunk_by_length("\ufeff", 2) == ["\ufeff"]
    assert c.split_synthesis_chunk_by_length("\ufeff" * 3, 2) == ["\ufeff" * 2, "\ufeff"]
    assert c.prompt_text_for_cosyvoice3("") == c.PROMPT_PREFIX
    assert c.merge_short_synthesis_chunks(["", " "], "") == []
    assert c.normalize_prompt_text(EchoModel(), "", True) == ""


def test_texts_reach_the_toolkit_and_the_report_unchanged(cadence_job):
    job = cadence_job
    job.request["text"] = "\ufeffHello there\ufffe, \U0001F600 this is a test.\ufeff"
    job.request["params"]["prompt_text"] = "\ufeffReference\ufffe"
    job.write()
    messages = []
    cadence_runner.run_synthesis(job.request, time.time(), None,
                                 lambda p, m, log: messages.append(log))
    report = job.report()
    assert report["target_text"] == job.request["text"]
    assert report["synthesis_chunks"] == [job.request["text"]]
    assert report["prompt_text"] == cadence_runner.PROMPT_PREFIX + "\ufeffReference\ufffe"
    assert [call["args"][0] for call in job.calls("inference_zero_shot")] == [
        job.request["text"]]
    assert f"CosyVoice3 target text chars={len(job.request['text'])}" in messages


def test_audio_info_is_a_named_tuple(tmp_path):
    AudioInfo = cadence_runner.AudioInfo
    info = AudioInfo(sample_rate=16000, num_frames=32000)
    assert isinstance(info, tuple)
    assert tuple(info) == (16000, 32000)
    assert info == (16000, 32000) and info == AudioInfo(16000, 32000)
    sample_rate, num_frames = info
    assert (sample_rate, num_frames, info[0], info[1], info[-1]) == (16000, 32000, 16000, 32000,
                                                                      32000)
    assert (info.sample_rate, info.num_frames) == (16000, 32000)
    assert AudioInfo._fields == ("sample_rate", "num_frames")
    assert repr(info) == "AudioInfo(sample_rate=16000, num_frames=32000)"
    assert hash(info) == hash((16000, 32000))
    assert {info: 1}[(16000, 32000)] == 1
    assert info._asdict() == {"sample_rate": 16000, "num_frames": 32000}
    assert info._replace(num_frames=1) == (16000, 1)
    assert AudioInfo.__module__ == "velmora_api.runners.cadence_runner"
    assert pickle.loads(pickle.dumps(info)) == info
    with pytest.raises(AttributeError):
        info.sample_rate = 1
    with pytest.raises(TypeError):
        info[0] = 1
    with pytest.raises(TypeError):
        AudioInfo(sample_rate=1)

    class Library:
        @staticmethod
        def info(path):
            return collections.namedtuple("Meta", "sample_rate num_frames")(22050.0, "7")

    wav = tmp_path / "tone.wav"
    with wave.open(str(wav), "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(16000)
        writer.writeframes(b"\0\0" * 32000)
    for library, expected in [(None, (16000, 32000)), (object(), (16000, 32000)),
                              (Library(), (22050, 7))]:
        got = cadence_runner.read_audio_info(wav, library)
        assert type(got) is AudioInfo and got == expected
        assert all(type(v) is int for v in got)


def raised(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the type is what is checked
        return error
    raise AssertionError("no error")


def test_errors_carry_pythons_types(cadence_job, tmp_path):
    job = cadence_job
    job.write()
    folder = tmp_path / "folder"
    folder.mkdir()
    wav = tmp_path / "x.wav"
    wav.write_bytes(b"RIFF")
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    failing_ffmpeg = tmp_path / "ffmpeg"
    failing_ffmpeg.write_text("#!/bin/sh\nexit 3\n")
    failing_ffmpeg.chmod(0o755)
    cases = [
        (lambda: cadence_runner.run_synthesis(
            dict(job.request, params={"speed": None}), time.time()), TypeError,
         "float() argument must be a string or a real number, not 'NoneType'"),
        (lambda: cadence_runner.run_synthesis(
            dict(job.request, params={"speed": "fast"}), time.time()), ValueError,
         "could not convert string to float: 'fast'"),
        (lambda: cadence_runner.run_synthesis(
            dict(job.request, params={"speed": 10 ** 400}), time.time()), OverflowError,
         "int too large to convert to float"),
        (lambda: cadence_runner.run_synthesis(
            dict(job.request, params=["x"]), time.time()), AttributeError,
         "'list' object has no attribute 'get'"),
        (lambda: cadence_runner.run_synthesis(
            dict(job.request, repo_dir=3), time.time()), TypeError,
         "expected str, bytes or os.PathLike object, not int"),
        (lambda: cadence_runner.run_synthesis(
            {k: v for k, v in job.request.items() if k != "model_dir"}, time.time()), KeyError,
         "'model_dir'"),
        (lambda: cadence_runner.load_json(folder), IsADirectoryError,
         f"[Errno 21] Is a directory: '{folder}'"),
        (lambda: cadence_runner.load_json(tmp_path / "missing.json"), FileNotFoundError,
         f"[Errno 2] No such file or directory: '{tmp_path / 'missing.json'}'"),
        (lambda: cadence_runner.read_audio_info(folder, None), IsADirectoryError,
         f"[Errno 21] Is a directory: '{folder}'"),
        (lambda: cadence_runner.normalize_audio(wav, folder, None), IsADirectoryError,
         f"[Errno 21] Is a directory: '{folder}'"),
        (lambda: cadence_runner.normalize_audio(folder, wav, None), IsADirectoryError,
         f"[Errno 21] Is a directory: '{folder}'"),
        (lambda: cadence_runner.normalize_audio(wav, tmp_path / "." / "x.wav", None),
         shutil.SameFileError, f"'{wav}' and '{wav}' are the same file"),
        (lambda: cadence_runner.normalize_audio(fifo, wav, None), shutil.SpecialFileError,
         f"`{fifo}` is a named pipe"),
        (lambda: cadence_runner.run_synthesis(
            dict(job.request, reference_audio_path=str(folder)), time.time()), IsADirectoryError,
         f"[Errno 21] Is a directory: '{folder}'"),
        (lambda: cadence_runner.normalize_reference_audio(tmp_path / "none.wav", wav, None),
         FileNotFoundError, f"Reference audio not found: {tmp_path / 'none.wav'}"),
        (lambda: cadence_runner.normalize_audio(wav, tmp_path / "y.wav", str(failing_ffmpeg)),
         subprocess.CalledProcessError, None),
        (lambda: cadence_runner.normalize_audio(wav, tmp_path / "y.wav",
                                                str(tmp_path / "no-ffmpeg")),
         FileNotFoundError,
         f"[Errno 2] No such file or directory: '{tmp_path / 'no-ffmpeg'}'"),
        (lambda: cadence_runner.split_synthesis_chunk_by_length("abc", 0), ValueError,
         "max_chars must be at least 1, got 0"),
    ]
    for call, expected_type, message in cases:
        error = raised(call)
        assert type(error) is expected_type, (expected_type, error)
        if message is not None:
            assert str(error) == message

    bad = tmp_path / "bad.json"
    bad.write_bytes(b'\xef\xbb\xbf{"a": 1}\n\x00')
    error = raised(lambda: cadence_runner.load_json(bad))
    assert type(error) is json.JSONDecodeError
    python_error = raised(lambda: json.loads('{"a": 1}\n\x00'))
    assert (str(error), error.msg, error.doc, error.pos, error.lineno, error.colno) == (
        str(python_error), python_error.msg, python_error.doc, python_error.pos,
        python_error.lineno, python_error.colno)

    bad.write_bytes(b'\xef\xbb\xbf{"a": "\xe2\x82"}')
    error = raised(lambda: cadence_runner.load_json(bad))
    assert type(error) is UnicodeDecodeError
    python_error = raised(lambda: json.load(open(bad, encoding="utf-8-sig")))
    assert (str(error), error.encoding, error.object, error.start, error.end, error.reason) == (
        str(python_error), python_error.encoding, python_error.object, python_error.start,
        python_error.end, python_error.reason)

    error = raised(cases[-3][0])
    # ffmpeg writes a temporary beside y.wav, which replaces it only on success.
    argv = [str(failing_ffmpeg), "-y", "-v", "error", "-i", str(wav), "-ac", "1", "-ar", "16000",
            "-af", "loudnorm=I=-18:TP=-1.5:LRA=11", "-f", "wav"]
    assert (error.returncode, error.cmd[:-1]) == (3, argv)
    assert re.fullmatch(re.escape(str(tmp_path)) + r"/\.copy-\d+-\d+\.tmp", error.cmd[-1])
    assert str(error) == str(subprocess.CalledProcessError(3, error.cmd))
    error = raised(cases[6][0])
    assert (error.errno, error.strerror, error.filename) == (21, "Is a directory", str(folder))


@pytest.mark.parametrize("request_value", [None, [], ["repo_dir"], "text", 7])
def test_a_request_that_is_not_a_mapping_fails_as_its_first_key_read(request_value):
    with pytest.raises(TypeError) as error:
        cadence_runner.run_synthesis(request_value, time.time())
    assert str(error.value) == first_key_read_error(request_value)


def test_keys_the_job_does_not_read_are_never_examined(cadence_job):
    job = cadence_job
    job.write()
    big = 10 ** 30 + 7
    request = dict(job.request, worker_state={1, 2}, blob=b"\xff", handle=object(),
                   params=dict(job.request["params"], big=big, nan=float("nan"),
                               inf=float("inf"), ninf=float("-inf")))
    request["loop"] = request
    cadence_runner.run_synthesis(request, time.time())
    text = job.report_path.read_text(encoding="utf-8")
    # The outputs entry's params, written as json.dumps writes them at that depth.
    expected = json.dumps(request["params"], indent=2, ensure_ascii=False)
    assert '"params": ' + expected.replace("\n", "\n      ") + "\n    }\n  ]" in text
    assert json.loads(text)["outputs"][0]["params"]["big"] == big


@pytest.mark.parametrize("key, value, message", [
    ("params", {"seen": {1, 2}}, "Object of type set is not JSON serializable"),
    ("params", {"seen": b"x"}, "Object of type bytes is not JSON serializable"),
    ("model_id", object(), "Object of type object is not JSON serializable"),
    ("params", {(1, 2): 1}, "keys must be str, int, float, bool or None, not tuple"),
])
def test_a_value_that_must_be_echoed_fails_as_json_dumps_does(cadence_job, key, value,
                                                               message):
    job = cadence_job
    job.write()
    with pytest.raises(TypeError) as error:
        cadence_runner.run_synthesis(dict(job.request, **{key: value}), time.time())
    assert str(error.value) == message
    with pytest.raises(TypeError) as python_error:
        json.dumps({key: value})
    assert str(python_error.value) == message
    assert not job.report_path.exists()
