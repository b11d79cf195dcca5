"""Checks of the stand-in toolkits (tests/fixtures/standins) and the demo bundle.

Other tests rely on these stand-ins to observe exactly what a runner passed to a
toolkit, so their configuration keys, call log and audio output are pinned here.
"""

import importlib
import json
import math
import os
import shutil
import subprocess
import sys
import wave
from pathlib import Path

import pytest
import torch

SOURCE_DIR = Path(__file__).resolve().parents[2]
STANDINS = SOURCE_DIR / "tests" / "fixtures" / "standins"
COSY_TREE = STANDINS / "cosyvoice3"
MATCHA_DIR = COSY_TREE / "third_party" / "Matcha-TTS"
INDEX_TREE = STANDINS / "indextts1"
FUNASR_PACKAGE = STANDINS / "asr_site_packages" / "funasr"
DEMO_DIR = SOURCE_DIR / "examples" / "cadence"
STANDIN_PACKAGES = ("cosyvoice", "matcha", "indextts", "funasr")


def forget_standin_modules():
    for name in list(sys.modules):
        if name.split(".")[0] in STANDIN_PACKAGES:
            del sys.modules[name]


@pytest.fixture
def search_path(monkeypatch):
    """Imports stand-ins from the given front/back sys.path entries; undone after."""

    def use(front=(), back=()):
        forget_standin_modules()
        monkeypatch.setattr(sys, "path", [str(p) for p in front] + sys.path + [str(p) for p in back])
        importlib.invalidate_caches()

    yield use
    forget_standin_modules()


@pytest.fixture
def cosyvoice(search_path):
    search_path(front=[COSY_TREE], back=[MATCHA_DIR])
    return importlib.import_module("cosyvoice.cli.cosyvoice")


@pytest.fixture
def indextts(search_path):
    search_path(front=[INDEX_TREE])
    return importlib.import_module("indextts.infer")


@pytest.fixture
def funasr(search_path, tmp_path):
    site_packages = tmp_path / "root" / "runtime" / "envs" / "windows" / "asr" / "Lib" / "site-packages"
    shutil.copytree(FUNASR_PACKAGE, site_packages / "funasr")
    search_path(front=[site_packages])
    return importlib.import_module("funasr")


def make_model_dir(tmp_path, config=None, name="model"):
    folder = tmp_path / name
    folder.mkdir()
    if config is not None:
        (folder / "standin.json").write_text(json.dumps(config), encoding="utf-8")
    return folder


def read_log(path):
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    return [json.loads(line) for line in lines]


def without_sys_path(entry):
    return {key: value for key, value in entry.items() if key != "sys_path"}


@pytest.fixture
def prompt_wav(tmp_path):
    path = tmp_path / "reference_prompt.wav"
    path.write_bytes(b"RIFF")  # the stand-in only needs the file to exist
    return str(path)


def expect_error(error, label, call):
    """Like pytest.raises, but names the table case that failed."""
    try:
        call()
    except error:
        return
    except Exception as other:  # noqa: BLE001 - reported with the case label
        pytest.fail("%s: raised %r, expected %s" % (label, other, error.__name__))
    pytest.fail("%s: did not raise %s" % (label, error.__name__))


def synthesise(model, text, prompt_wav, **kwargs):
    kwargs.setdefault("stream", False)
    kwargs.setdefault("text_frontend", False)
    return [item["tts_speech"] for item in model.inference_zero_shot(text, "prompt", prompt_wav, **kwargs)]


# --- shared plumbing -------------------------------------------------------


def test_standin_support_is_one_shared_file():
    links = [
        COSY_TREE / "cosyvoice" / "_standin.py",
        INDEX_TREE / "indextts" / "_standin.py",
        FUNASR_PACKAGE / "_standin.py",
    ]
    for link in links:
        assert link.resolve() == (STANDINS / "_standin.py").resolve(), link


# --- CosyVoice3 ------------------------------------------------------------


def test_cosyvoice_import_needs_matcha_path():
    probe = "import sys; sys.path[:0] = [%r]; %s import cosyvoice.cli.cosyvoice"
    cases = [
        ("without Matcha-TTS", "", False),
        ("with Matcha-TTS", "sys.path.append(%r);" % str(MATCHA_DIR), True),
    ]
    for label, append, succeeds in cases:
        run = subprocess.run(
            [sys.executable, "-c", probe % (str(COSY_TREE), append)],
            capture_output=True,
            text=True,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
        )
        assert (run.returncode == 0) == succeeds, (label, run.stderr)
        if not succeeds:
            assert "No module named 'matcha'" in run.stderr, label


def test_automodel_defaults_and_load_log(cosyvoice, tmp_path):
    model_dir = make_model_dir(tmp_path)
    model = cosyvoice.AutoModel(model_dir=str(model_dir), fp16=True)
    assert model.sample_rate == 24000
    assert callable(model.frontend.text_normalize)
    entries = read_log(model_dir / "calls.jsonl")
    assert entries == [
        {
            "call": "AutoModel",
            "args": [],
            "kwargs": {"model_dir": str(model_dir), "fp16": True},
            "sys_path": list(sys.path),
        }
    ]
    assert entries[0]["sys_path"][0] == str(COSY_TREE)
    assert entries[0]["sys_path"][-1] == str(MATCHA_DIR)


def test_automodel_rejects_bad_arguments(cosyvoice, tmp_path):
    model_dir = str(make_model_dir(tmp_path))
    cases = [
        ("positional model_dir", (model_dir,), {}, TypeError),
        ("unknown keyword", (), {"model_dir": model_dir, "fp32": True}, TypeError),
        ("no model_dir", (), {"fp16": False}, TypeError),
        ("missing directory", (), {"model_dir": model_dir + "-gone"}, FileNotFoundError),
    ]
    for label, args, kwargs, error in cases:
        expect_error(error, label, lambda: cosyvoice.AutoModel(*args, **kwargs))
        assert not (Path(model_dir) / "calls.jsonl").exists(), label


def test_automodel_logs_path_objects_by_type(cosyvoice, tmp_path):
    model_dir = make_model_dir(tmp_path)
    cosyvoice.AutoModel(model_dir=model_dir, fp16=False)
    logged = read_log(model_dir / "calls.jsonl")[0]["kwargs"]["model_dir"]
    assert logged == {"type": type(model_dir).__name__, "repr": repr(model_dir)}


def test_config_rejects_unknown_keys_and_non_objects(cosyvoice, tmp_path):
    cases = [("typo", {"item_per_chunk": 2}, "unknown keys item_per_chunk"), ("array", [1], "JSON object")]
    for label, config, message in cases:
        model_dir = make_model_dir(tmp_path, config, name=label)
        with pytest.raises(ValueError, match=message):
            cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)


def test_frontend_modes(cosyvoice, tmp_path):
    cases = [
        ("split", True, True),
        ("none", False, False),
        ("no_text_normalize", True, False),
    ]
    for mode, has_frontend, has_normalize in cases:
        model_dir = make_model_dir(tmp_path, {"frontend": mode}, name=mode)
        model = cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)
        frontend = getattr(model, "frontend", None)
        assert (frontend is not None) == has_frontend, mode
        assert hasattr(frontend, "text_normalize") == has_normalize, mode
    bad = make_model_dir(tmp_path, {"frontend": "spilt"}, name="bad")
    with pytest.raises(ValueError, match="frontend"):
        cosyvoice.AutoModel(model_dir=str(bad), fp16=False)


def test_text_normalize_split_cuts_after_marks(cosyvoice, tmp_path):
    model = cosyvoice.AutoModel(model_dir=str(make_model_dir(tmp_path)), fp16=False)
    cases = [
        ("Hello there. General Kenobi!", ["Hello there.", " General Kenobi!"]),
        ("你好。世界！真的？好；", ["你好。", "世界！", "真的？", "好；"]),
        ("a; b? c! d", ["a;", " b?", " c!", " d"]),
        ("one\ntwo\n\n", ["one\n", "two\n"]),
        ("no marks, only commas、here", ["no marks, only commas、here"]),
        ("Wait... what", ["Wait.", ".", ".", " what"]),
        ("   ", []),
        ("", []),
    ]
    for text, expected in cases:
        assert model.frontend.text_normalize(text, split=True, text_frontend=True) == expected, repr(text)


def test_text_normalize_no_split_applies_replacements(cosyvoice, tmp_path):
    plain = cosyvoice.AutoModel(model_dir=str(make_model_dir(tmp_path, name="plain")), fp16=False)
    assert plain.frontend.text_normalize("Dr. Who 1.", split=False, text_frontend=True) == "Dr. Who 1."
    config = {"normalize_replacements": {"Dr.": "Doctor", "1": "one"}}
    model = cosyvoice.AutoModel(model_dir=str(make_model_dir(tmp_path, config)), fp16=False)
    assert model.frontend.text_normalize("Dr. Who 1.", split=False, text_frontend=True) == "Doctor Who one."
    with pytest.raises(TypeError):
        model.frontend.text_normalize(Path("x"), split=False, text_frontend=True)


def test_text_normalize_split_pieces_and_generator(cosyvoice, tmp_path):
    cases = [
        ({"split_pieces": ["  a  ", "", 7]}, list, ["  a  ", "", 7]),
        ({"split_pieces": []}, list, []),
        ({"split_as_generator": True}, None, ["A.", " B."]),
    ]
    for index, (config, kind, expected) in enumerate(cases):
        model_dir = make_model_dir(tmp_path, config, name="m%d" % index)
        model = cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)
        result = model.frontend.text_normalize("A. B.", split=True, text_frontend=True)
        if kind is list:
            assert isinstance(result, list), config
        else:
            assert not isinstance(result, (list, tuple)) and iter(result) is result, config
        assert list(result) == expected, config


def test_text_normalize_logs_each_call(cosyvoice, tmp_path):
    model_dir = make_model_dir(tmp_path)
    model = cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)
    model.frontend.text_normalize("Prompt 你好", split=False, text_frontend=True)
    model.frontend.text_normalize("A. B.", True)
    entries = read_log(model_dir / "calls.jsonl")[1:]
    assert entries == [
        {"call": "text_normalize", "args": ["Prompt 你好"], "kwargs": {"split": False, "text_frontend": True}},
        {"call": "text_normalize", "args": ["A. B.", True], "kwargs": {}},
    ]
    assert "你好" in (model_dir / "calls.jsonl").read_text(encoding="utf-8")


def test_inference_item_count_and_length(cosyvoice, tmp_path, prompt_wav):
    cases = [
        # config, speed, expected lengths
        ({}, 1.0, [4800]),
        ({"items_per_chunk": 0}, 1.0, []),
        ({"items_per_chunk": 3, "seconds_per_item": 0.1, "sample_rate": 16000}, 1.0, [1600] * 3),
        ({"seconds_per_item": 0.5}, 1.25, [9600]),
        ({"seconds_per_item": 0.3}, 0.5, [14400]),
        ({"seconds_per_item": 0}, 1.0, [0]),
    ]
    for index, (config, speed, lengths) in enumerate(cases):
        model = cosyvoice.AutoModel(model_dir=str(make_model_dir(tmp_path, config, "m%d" % index)), fp16=False)
        items = synthesise(model, "Hello.", prompt_wav, speed=speed)
        assert [tuple(item.shape) for item in items] == [(1, n) for n in lengths], (config, speed)
        assert all(item.dtype == torch.float32 for item in items), config


def test_inference_tone_depends_on_text_and_item(cosyvoice, tmp_path, prompt_wav):
    model_dir = make_model_dir(tmp_path, {"items_per_chunk": 2})
    model = cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)
    first, second = synthesise(model, "Hello.", prompt_wav)
    again = synthesise(model, "Hello.", prompt_wav)
    other = synthesise(model, "Goodbye.", prompt_wav)
    assert torch.equal(first, again[0]) and torch.equal(second, again[1])
    assert not torch.equal(first, second)
    assert not torch.equal(first, other[0])
    assert 0.25 < float(first.abs().max()) <= 0.3 + 1e-6
    # Pitch check: a sine at f Hz crosses zero about 2 * f times a second.
    crossings = int(((first[0, :-1] < 0) != (first[0, 1:] < 0)).sum())
    frequency = cosyvoice._standin.tone_frequency("Hello.", 0)
    assert abs(crossings - 2 * frequency * 0.2) <= 2


def test_inference_zeros(cosyvoice, tmp_path, prompt_wav):
    model_dir = make_model_dir(tmp_path, {"speech": "zeros", "items_per_chunk": 2})
    model = cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)
    items = synthesise(model, "Hello.", prompt_wav)
    assert len(items) == 2 and all(not item.any() for item in items)


def test_inference_logs_exact_arguments_at_call_time(cosyvoice, tmp_path, prompt_wav):
    model_dir = make_model_dir(tmp_path)
    model = cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)
    model.inference_zero_shot("Chunk one.", "You are a helpful assistant.<|endofprompt|>Hi", prompt_wav,
                              stream=False, speed=1.25, text_frontend=False)
    model.inference_zero_shot("Chunk two.", "p", prompt_wav, "", False, 1)
    entries = read_log(model_dir / "calls.jsonl")[1:]
    assert entries == [
        {
            "call": "inference_zero_shot",
            "args": ["Chunk one.", "You are a helpful assistant.<|endofprompt|>Hi", prompt_wav],
            "kwargs": {"stream": False, "speed": 1.25, "text_frontend": False},
        },
        {"call": "inference_zero_shot", "args": ["Chunk two.", "p", prompt_wav, "", False, 1], "kwargs": {}},
    ]


def test_inference_checks_arguments_when_iterated(cosyvoice, tmp_path, prompt_wav):
    model = cosyvoice.AutoModel(model_dir=str(make_model_dir(tmp_path)), fp16=False)
    cases = [
        ("missing prompt wav", ("Hi.", "p", prompt_wav + ".gone"), {}, FileNotFoundError),
        ("prompt wav as path object", ("Hi.", "p", Path(prompt_wav)), {}, FileNotFoundError),
        ("speed as text", ("Hi.", "p", prompt_wav), {"speed": "1.25"}, TypeError),
        ("speed zero", ("Hi.", "p", prompt_wav), {"speed": 0.0}, ValueError),
        ("text not a str", (None, "p", prompt_wav), {}, TypeError),
    ]
    for label, args, kwargs, error in cases:
        result = model.inference_zero_shot(*args, **kwargs)  # lazy: nothing raised yet
        expect_error(error, label, lambda: list(result))


def test_inference_configured_failures(cosyvoice, tmp_path, prompt_wav):
    cases = [
        # config, per-chunk outcome over three calls: None = audio, text = error message
        ({"raise_at_inference": "CUDA out of memory"}, ["CUDA out of memory"] * 3),
        ({"raise_at_inference_chunk": 2}, [None, "stand-in inference failed at chunk 2", None]),
        ({"raise_at_inference_chunk": 3, "raise_at_inference": "boom"}, [None, None, "boom"]),
    ]
    for index, (config, outcomes) in enumerate(cases):
        model = cosyvoice.AutoModel(model_dir=str(make_model_dir(tmp_path, config, "m%d" % index)), fp16=False)
        for number, outcome in enumerate(outcomes, start=1):
            if outcome is None:
                assert len(synthesise(model, "Hi.", prompt_wav)) == 1, (config, number)
            else:
                with pytest.raises(RuntimeError) as caught:
                    synthesise(model, "Hi.", prompt_wav)
                assert str(caught.value) == outcome, (config, number)


def test_automodel_raise_at_load_logs_first(cosyvoice, tmp_path):
    model_dir = make_model_dir(tmp_path, {"raise_at_load": "model files corrupt"})
    with pytest.raises(RuntimeError, match="^model files corrupt$"):
        cosyvoice.AutoModel(model_dir=str(model_dir), fp16=True)
    assert [entry["call"] for entry in read_log(model_dir / "calls.jsonl")] == ["AutoModel"]


def test_sleep_seconds_pauses_each_call(cosyvoice, tmp_path, prompt_wav, monkeypatch):
    clock = [1000.0]
    slept = []

    def sleep(seconds):
        slept.append(seconds)
        clock[0] += seconds

    monkeypatch.setattr(cosyvoice._standin.time, "monotonic", lambda: clock[0])
    monkeypatch.setattr(cosyvoice._standin.time, "sleep", sleep)
    quick = cosyvoice.AutoModel(model_dir=str(make_model_dir(tmp_path, name="quick")), fp16=False)
    synthesise(quick, "Hi.", prompt_wav)
    assert slept == []
    slow_dir = make_model_dir(tmp_path, {"sleep_seconds": 0.75}, name="slow")
    slow = cosyvoice.AutoModel(model_dir=str(slow_dir), fp16=False)
    synthesise(slow, "Hi.", prompt_wav)
    assert sum(slept) == pytest.approx(0.75)
    synthesise(slow, "Ho.", prompt_wav)
    assert sum(slept) == pytest.approx(1.5)
    # Short steps, so that a Ctrl+C is seen within one of them.
    assert max(slept) <= 0.05


def test_log_setting(cosyvoice, tmp_path):
    cases = [
        ({"log": None}, None),
        ({"log": ""}, None),
        ({"log": "logs.jsonl"}, "logs.jsonl"),
        ({"log": str(tmp_path / "elsewhere.jsonl")}, str(tmp_path / "elsewhere.jsonl")),
    ]
    for index, (config, expected) in enumerate(cases):
        model_dir = make_model_dir(tmp_path, config, "m%d" % index)
        cosyvoice.AutoModel(model_dir=str(model_dir), fp16=False)
        if expected is None:
            assert list(model_dir.iterdir()) == [model_dir / "standin.json"], config
        else:
            assert [e["call"] for e in read_log(model_dir / expected)] == ["AutoModel"], config


def test_espeak_speech_with_demo_model(cosyvoice, prompt_wav):
    model = cosyvoice.AutoModel(model_dir=str(DEMO_DIR / "model"), fp16=True)
    assert not (DEMO_DIR / "model" / "calls.jsonl").exists()
    (speech,) = synthesise(model, "Welcome to the Velmora demo.", prompt_wav)
    seconds = speech.shape[1] / model.sample_rate
    assert model.sample_rate == 24000 and speech.shape[0] == 1
    assert 1.0 < seconds < 5.0
    assert float(speech.abs().max()) > 0.05
    (faster,) = synthesise(model, "Welcome to the Velmora demo.", prompt_wav, speed=2.0)
    assert faster.shape[1] < 0.75 * speech.shape[1]


def test_espeak_items_are_consecutive_pieces(cosyvoice, tmp_path, prompt_wav):
    whole_dir = make_model_dir(tmp_path, {"speech": "espeak", "log": None}, "whole")
    parts_dir = make_model_dir(tmp_path, {"speech": "espeak", "items_per_chunk": 3, "log": None}, "parts")
    (whole,) = synthesise(cosyvoice.AutoModel(model_dir=str(whole_dir), fp16=False), "Good morning.", prompt_wav)
    parts = synthesise(cosyvoice.AutoModel(model_dir=str(parts_dir), fp16=False), "Good morning.", prompt_wav)
    assert len(parts) == 3
    assert torch.equal(torch.cat(parts, dim=1), whole)


# --- IndexTTS1 -------------------------------------------------------------


def load_index_model(indextts, model_dir, **overrides):
    kwargs = dict(model_dir=str(model_dir), cfg_path=str(Path(model_dir) / "config.yaml"),
                  use_fp16=False, use_cuda_kernel=False)
    kwargs.update(overrides)
    return indextts.IndexTTS(**kwargs)


def wav_header(path):
    with wave.open(str(path), "rb") as handle:
        return handle.getnchannels(), handle.getsampwidth(), handle.getframerate(), handle.getnframes()


def test_indextts_infer_writes_pcm16_wav(indextts, tmp_path, prompt_wav):
    model_dir = make_model_dir(tmp_path)
    model = load_index_model(indextts, model_dir, use_fp16=True)
    output = tmp_path / "out" / "nested" / "voice.wav"
    assert model.infer(prompt_wav, "Hello there.", str(output)) == str(output)
    assert wav_header(output) == (1, 2, 22050, 4410)
    entries = read_log(model_dir / "calls.jsonl")
    assert entries[0]["sys_path"] == list(sys.path)
    assert [without_sys_path(entry) for entry in entries] == [
        {
            "call": "IndexTTS",
            "args": [],
            "kwargs": {"model_dir": str(model_dir), "cfg_path": str(model_dir / "config.yaml"),
                       "use_fp16": True, "use_cuda_kernel": False},
        },
        {"call": "infer", "args": [prompt_wav, "Hello there.", str(output)], "kwargs": {}},
    ]


def test_indextts_output_follows_config(indextts, tmp_path, prompt_wav):
    cases = [
        ({"sample_rate": 16000, "items_per_chunk": 3, "seconds_per_item": 0.1}, (1, 2, 16000, 4800)),
        ({"items_per_chunk": 0}, (1, 2, 22050, 0)),
        ({"speech": "zeros"}, (1, 2, 22050, 4410)),
        ({"write_output": False}, None),
    ]
    for index, (config, header) in enumerate(cases):
        model = load_index_model(indextts, make_model_dir(tmp_path, config, "m%d" % index))
        output = tmp_path / ("voice%d.wav" % index)
        model.infer(prompt_wav, "Hello.", str(output))
        if header is None:
            assert not output.exists(), config
        else:
            assert wav_header(output) == header, config


def test_indextts_failures(indextts, tmp_path, prompt_wav):
    failing_load = make_model_dir(tmp_path, {"raise_at_load": "no checkpoint"}, "load")
    with pytest.raises(RuntimeError, match="^no checkpoint$"):
        load_index_model(indextts, failing_load)
    failing_infer = load_index_model(indextts, make_model_dir(tmp_path, {"raise_at_inference": "GPT died"}, "inf"))
    output = tmp_path / "voice.wav"
    with pytest.raises(RuntimeError, match="^GPT died$"):
        failing_infer.infer(prompt_wav, "Hi.", str(output))
    model = load_index_model(indextts, make_model_dir(tmp_path, name="ok"))
    cases = [
        ("missing prompt", (prompt_wav + ".gone", "Hi.", str(output)), FileNotFoundError),
        ("number text", (prompt_wav, 42, str(output)), TypeError),
    ]
    for label, args, error in cases:
        expect_error(error, label, lambda: model.infer(*args))
        assert not output.exists(), label


# --- FunASR ----------------------------------------------------------------


def test_funasr_import_leaves_torch_alone(tmp_path):
    site_packages = tmp_path / "site-packages"
    shutil.copytree(FUNASR_PACKAGE, site_packages / "funasr")
    probe = "import sys; sys.path.insert(0, %r); import funasr; print('torch' in sys.modules, funasr.AutoModel.__name__)"
    run = subprocess.run([sys.executable, "-c", probe % str(site_packages)], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["False", "AutoModel"]


def load_asr_model(funasr, model_dir, **overrides):
    kwargs = dict(model=str(model_dir), vad_model="/vad", vad_kwargs={"max_single_segment_time": 60000},
                  punc_model="/punc", device="cpu", disable_update=True)
    kwargs.update(overrides)
    return funasr.AutoModel(**kwargs)


def test_funasr_default_result_is_realistic(funasr, tmp_path):
    model_dir = make_model_dir(tmp_path)
    result = load_asr_model(funasr, model_dir).generate(input="/audio/meeting.take1.wav", batch_size_s=300,
                                                       output_timestamp=True)
    assert isinstance(result, list) and len(result) == 1
    record = result[0]
    assert record["key"] == "meeting.take1"
    assert record["text"] == "你好，世界。今天天气很好。"
    spoken = [c for c in record["text"] if c not in "，。"]
    stamps = record["timestamp"]
    assert len(stamps) == len(spoken) == 10
    assert stamps[0] == [380, 580]
    assert all(start < end for start, end in stamps)
    assert all(a[1] <= b[0] for a, b in zip(stamps, stamps[1:]))
    sentences = record["sentence_info"]
    assert "".join(s["text"] for s in sentences) == record["text"]
    assert sum(len(s["timestamp"]) for s in sentences) == len(stamps)
    for sentence in sentences:
        assert [sentence["start"], sentence["end"]] == [sentence["timestamp"][0][0], sentence["timestamp"][-1][1]]


def test_funasr_logs_calls(funasr, tmp_path):
    model_dir = make_model_dir(tmp_path)
    model = load_asr_model(funasr, model_dir)
    model.generate(input="/audio/a.wav", batch_size_s=300, output_timestamp=True)
    entries = read_log(model_dir / "calls.jsonl")
    assert entries[0]["sys_path"] == list(sys.path)
    assert [without_sys_path(entry) for entry in entries] == [
        {
            "call": "AutoModel",
            "args": [],
            "kwargs": {"model": str(model_dir), "vad_model": "/vad", "vad_kwargs": {"max_single_segment_time": 60000},
                       "punc_model": "/punc", "device": "cpu", "disable_update": True},
        },
        {"call": "generate", "args": [], "kwargs": {"input": "/audio/a.wav", "batch_size_s": 300,
                                                    "output_timestamp": True}},
    ]


def test_funasr_generate_result_any_shape(funasr, tmp_path):
    cases = [[], None, "plain text", 3.5, {"text": "dict, not list"}, [["nested"]], [{"text": " hi ", "timestamp": 7}]]
    for index, raw in enumerate(cases):
        model = load_asr_model(funasr, make_model_dir(tmp_path, {"generate_result": raw}, "m%d" % index))
        first = model.generate(input="/a.wav")
        assert first == raw, raw
        if isinstance(first, (list, dict)):
            first.clear()  # each call returns a fresh copy
            assert model.generate(input="/a.wav") == raw, raw


def test_funasr_failures(funasr, tmp_path):
    with pytest.raises(RuntimeError, match="^no such model$"):
        load_asr_model(funasr, make_model_dir(tmp_path, {"raise_at_load": "no such model"}, "load"))
    model = load_asr_model(funasr, make_model_dir(tmp_path, {"raise_at_generate": "decode failed"}, "gen"))
    with pytest.raises(RuntimeError, match="^decode failed$"):
        model.generate(input="/a.wav")
    with pytest.raises(TypeError):
        funasr.AutoModel(vad_model="/vad")
    with pytest.raises(FileNotFoundError):
        load_asr_model(funasr, tmp_path / "absent")


# --- demo bundle -----------------------------------------------------------


def test_demo_reference_recording():
    path = DEMO_DIR / "reference.wav"
    channels, width, rate, frames = wav_header(path)
    assert (channels, width, rate) == (1, 2, 16000)
    assert 1.0 < frames / rate < 6.0
    assert path.stat().st_size < 200_000
    transcript = (DEMO_DIR / "reference.txt").read_text(encoding="utf-8").strip()
    assert transcript == "Hello, this is the reference voice for the demo."


def test_demo_model_speaks_with_espeak_and_keeps_no_log():
    config = json.loads((DEMO_DIR / "model" / "standin.json").read_text(encoding="utf-8"))
    assert config["speech"] == "espeak"
    assert config["log"] is None


def test_demo_writes_request_with_absolute_paths(tmp_path):
    build_dir = tmp_path / "build dir with \"quotes\" and 'apostrophes'"
    run = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "demo.sh"), "--request-only", "--build-dir",
                          str(build_dir)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    request_path = build_dir / "demo" / "request.json"
    assert run.stdout.strip() == str(request_path)
    request = json.loads(request_path.read_text(encoding="utf-8"))
    out_dir = build_dir / "demo" / "out"
    assert request == {
        "repo_dir": str(COSY_TREE),
        "model_dir": str(DEMO_DIR / "model"),
        "output_wav_path": str(out_dir / "voice.wav"),
        "output_lip16k_wav_path": str(out_dir / "voice_lip16k.wav"),
        "report_path": str(out_dir / "report.json"),
        "reference_audio_path": str(DEMO_DIR / "reference.wav"),
        "text": request["text"],
        "model_id": "cosyvoice3-standin",
        "ffmpeg_exe": shutil.which("ffmpeg"),
        "params": {"prompt_text": "Hello, this is the reference voice for the demo."},
    }
    assert 100 <= len(request["text"]) <= 140
    assert request["text"].count(". ") == 1 and request["text"].endswith(".")
    for key in ("repo_dir", "model_dir", "reference_audio_path"):
        assert Path(request[key]).exists(), key
    assert os.path.isfile(request["ffmpeg_exe"])


def test_demo_request_without_ffmpeg_uses_null(tmp_path):
    # A PATH without ffmpeg: the runner then copies instead of converting.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "dirname", "mkdir"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    run = subprocess.run([str(bin_dir / "bash"), str(SOURCE_DIR / "scripts" / "demo.sh"), "--request-only",
                          "--build-dir", str(tmp_path / "b")], capture_output=True, text=True,
                         env=dict(os.environ, PATH=str(bin_dir)))
    assert run.returncode == 0, run.stderr
    request = json.loads((tmp_path / "b" / "demo" / "request.json").read_text(encoding="utf-8"))
    assert request["ffmpeg_exe"] is None


def test_demo_rejects_unknown_arguments():
    run = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "demo.sh"), "--requst-only"],
                         capture_output=True, text=True)
    assert run.returncode == 2
    assert "unknown argument: --requst-only" in run.stderr
