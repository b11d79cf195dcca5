"""velmora_api.runners.cadence_runner inside a Python worker: the package tree,
run_synthesis with progress and runtime reuse, and main called from Python."""

import json
import subprocess
import sys
import time

import pytest

import velmora_api
import velmora_api.runners
from velmora_api.runners import cadence_runner
from worker_checks import check_another_toolkit_folder_fails

CHUNK_TEXTS = [
    "The first sentence is long enough here!",
    "The second sentence is long enough too!",
    "A third sentence follows the second one!",
    "The fourth sentence keeps things going!",
    "And a fifth sentence closes the text up!",
]


def test_package_tree():
    assert velmora_api.__doc__ == "Velmora local API package."
    assert velmora_api.__version__ == "0.1.0"
    assert velmora_api.__all__ == ["__version__"]
    assert velmora_api.runners.__doc__ == (
        "Model runner entry points executed by platform-specific Python envs.")
    assert [n for n in vars(velmora_api.runners) if not n.startswith("__")] == ["cadence_runner"]
    for name in ("run_synthesis", "CosyVoice3Runtime", "StageTimer", "emit_progress",
                 "PROMPT_PREFIX", "prompt_text_for_cosyvoice3", "normalize_prompt_text",
                 "synthesis_text_chunks", "merge_short_synthesis_chunks",
                 "split_synthesis_chunk_by_length", "repair_bad_synthesis_chunk_boundaries",
                 "natural_split_index", "AudioInfo", "read_audio_info",
                 "normalize_reference_audio", "normalize_audio", "load_json", "parse_args", "main"):
        assert hasattr(cadence_runner, name), name
    assert cadence_runner.PROMPT_PREFIX == "You are a helpful assistant.<|endofprompt|>"


def test_importing_the_modules_imports_no_toolkit():
    script = ("import sys, velmora_api.runners.cadence_runner, parlance_runner, scribe_runner; "
              "print(sorted(m for m in ('torch', 'torchaudio', 'cosyvoice', 'indextts', 'funasr') "
              "if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            check=True)
    assert result.stdout.strip() == "[]"


def test_keyword_arguments_use_the_documented_names(tmp_path):
    assert cadence_runner.split_synthesis_chunk_by_length(chunk="a" * 61, max_chars=60) == [
        "a" * 60, "a"]
    assert cadence_runner.merge_short_synthesis_chunks(
        chunks=["x" * 10, "y" * 10], prompt_text="", min_chunk_chars=None,
        max_chunk_chars=60) == ["x" * 10 + "y" * 10]
    assert cadence_runner.natural_split_index(chunk="ab,cd", max_chars=60, punctuation=",") == 2
    assert cadence_runner.repair_bad_synthesis_chunk_boundaries(chunks=["a、", "b"], max_chars=60) == ["a、b"]
    info = cadence_runner.AudioInfo(sample_rate=16000, num_frames=32000)
    assert (info.sample_rate, info.num_frames) == (16000, 32000)
    assert cadence_runner.AudioInfo(16000, 32000) == info
    with pytest.raises(AttributeError):
        info.sample_rate = 1
    with pytest.raises(ValueError, match="max_chars must be at least 1"):
        cadence_runner.split_synthesis_chunk_by_length("abc", 0)


def test_stage_timer_and_emit_progress():
    readings = iter([10.0, 10.5, 12.25, 13.0])
    clock = lambda: next(readings)  # noqa: E731
    timer = cadence_runner.StageTimer(clock=clock)
    assert timer.clock is clock
    timer.mark("load")
    timer.mark("run")
    assert list(timer.snapshot().items()) == [
        ("load_seconds", 0.5), ("run_seconds", 1.75), ("total_elapsed_seconds", 3.0)]
    assert cadence_runner.StageTimer().clock is time.perf_counter

    calls = []
    cadence_runner.emit_progress(lambda *a: calls.append(a), 7, "msg")
    cadence_runner.emit_progress(None, 8, "ignored", "x")
    assert calls == [(7, "msg", None)]


def progress_recorder():
    steps = []
    return steps, lambda progress, message, log_message: steps.append(
        (progress, message, log_message))


def expected_progress(job, n_chunks, reused=False):
    prompt_chars = len(cadence_runner.PROMPT_PREFIX + job.request["params"]["prompt_text"])
    if reused:
        head = [(35, "CosyVoice3 runtime reused", "CosyVoice3 model is already loaded in worker")]
    else:
        head = [(33, "CosyVoice3 model loading",
                 "CosyVoice3 loading model_dir=" + job.request["model_dir"]),
                (36, "CosyVoice3 model loaded", "CosyVoice3 model load completed")]
    chunks = [(min(65, 44 + round(i / max(1, n_chunks) * 21)),
               f"CosyVoice3 inference chunk {i}/{n_chunks}",
               f"CosyVoice3 inference chunk={i} total={n_chunks} chars={len(CHUNK_TEXTS[i - 1])}")
              for i in range(1, n_chunks + 1)]
    return head + [
        (38, "CosyVoice3 preparing reference audio", "CosyVoice3 normalizing prepared reference audio"),
        (40, "CosyVoice3 normalizing prompt text", f"CosyVoice3 prompt text chars={prompt_chars}"),
        (42, "CosyVoice3 splitting target text",
         f"CosyVoice3 target text chars={len(job.request['text'])}"),
    ] + chunks + [
        (66, "CosyVoice3 saving generated audio", "CosyVoice3 concatenating generated chunks"),
        (68, "CosyVoice3 normalizing output audio", "CosyVoice3 creating lip-sync 16k audio"),
    ]


@pytest.mark.parametrize("n_chunks", [1, 2, 3, 4, 5])
def test_progress_through_a_python_callback(cadence_job, n_chunks):
    job = cadence_job
    job.config["split_pieces"] = CHUNK_TEXTS[:n_chunks]
    job.request["text"] = " ".join(CHUNK_TEXTS[:n_chunks])
    job.write()
    steps, callback = progress_recorder()
    runtime = cadence_runner.run_synthesis(job.request, time.time(), progress_callback=callback)
    assert isinstance(runtime, cadence_runner.CosyVoice3Runtime)
    assert steps == expected_progress(job, n_chunks)
    assert [p for p, _, _ in steps if p >= 44 and p <= 65] == {
        1: [65], 2: [54, 65], 3: [51, 58, 65], 4: [49, 54, 60, 65], 5: [48, 52, 57, 61, 65]}[n_chunks]
    report = job.report()
    assert report["synthesis_chunks"] == CHUNK_TEXTS[:n_chunks]
    assert [t["index"] for t in report["chunk_timings"]] == list(range(1, n_chunks + 1))


@pytest.mark.parametrize("spelling", ["same", "separators", "trailing"])
def test_same_key_reuses_the_runtime(cadence_job, spelling):
    job = cadence_job
    job.config["split_pieces"] = CHUNK_TEXTS[:2]
    job.write()
    first = cadence_runner.run_synthesis(job.request, time.time())
    again = dict(job.request)
    repo, model = job.request["repo_dir"], job.request["model_dir"]
    again["repo_dir"], again["model_dir"] = {
        "same": (repo, model),
        # (a leading "//" is a different root on POSIX, so only inner separators)
        "separators": ("/" + repo[1:].replace("/", "//"), model.replace("/", "/./")),
        "trailing": (repo + "/", model + "//"),
    }[spelling]
    steps, callback = progress_recorder()
    second = cadence_runner.run_synthesis(again, time.time(), first, callback)
    assert second is first
    assert steps == expected_progress(job, 2, reused=True)
    report = job.report()
    assert report["runtime_reused"] is True
    assert report["timings"]["model_load_seconds"] < 0.05
    assert list(report["timings"])[:2] == ["import_runtime_seconds", "model_load_seconds"]
    assert len(job.calls("AutoModel")) == 1


@pytest.mark.parametrize("change", ["fp16", "model_dir"])
def test_different_key_loads_a_new_runtime(cadence_job, tmp_path, change):
    job = cadence_job
    job.write()
    first = cadence_runner.run_synthesis(job.request, time.time())
    again = json.loads(json.dumps(job.request))
    if change == "fp16":
        again["params"]["fp16"] = False
    else:
        other = tmp_path / "other_model"
        other.mkdir()
        again["model_dir"] = str(other)
    second = cadence_runner.run_synthesis(again, time.time(), first)
    assert second is not first
    assert first.fp16 is True and first.model_dir == job.request["model_dir"]
    assert job.report()["runtime_reused"] is False
    assert second.matches(again["repo_dir"], again["model_dir"], fp16=(change != "fp16"))


def test_progress_callback_error_ends_the_job(cadence_job):
    job = cadence_job
    job.write()

    def callback(progress, message, log_message):
        if progress == 40:
            raise LookupError("worker went away")

    with pytest.raises(LookupError, match="worker went away"):
        cadence_runner.run_synthesis(job.request, time.time(), None, callback)
    assert (job.out_dir / "reference_prompt.wav").exists()
    assert not job.report_path.exists()


def test_toolkit_errors_reach_the_worker_unchanged(cadence_job):
    job = cadence_job
    job.config["raise_at_inference"] = "CUDA out of memory: ü"
    job.write()
    with pytest.raises(RuntimeError, match="^CUDA out of memory: ü$"):
        cadence_runner.run_synthesis(job.request, time.time())


def test_main_from_python(cadence_job, monkeypatch, capsys):
    job = cadence_job
    request_path = job.write()
    assert cadence_runner.main(["--request", str(request_path)]) == 0
    assert job.report()["model"] == "cosyvoice3-test"

    monkeypatch.setattr(sys, "argv", ["cadence_runner", "--request", str(request_path)])
    job.report_path.unlink()
    assert cadence_runner.main([]) == 0 and job.report_path.exists()
    assert cadence_runner.main() == 0

    del job.request["model_id"]
    request_path = job.write()
    assert cadence_runner.main(["--request", str(request_path)]) == 1
    assert capsys.readouterr().err == "CosyVoice3 runner failed: 'model_id'\n"

    (job.root / "list.json").write_text("[1]")
    with pytest.raises(ValueError, match="Request JSON must be an object"):
        cadence_runner.main(["--request", str(job.root / "list.json")])
    with pytest.raises(SystemExit) as exit:
        cadence_runner.main(["--bogus"])
    assert exit.value.code == 2
    assert cadence_runner.parse_args(["--request=x.json"]).request == "x.json"
    assert cadence_runner.load_json(request_path)["text"] == job.request["text"]


@pytest.mark.parametrize("change, message, last_progress", [
    (lambda j: j.request.update(text=" \t "), "No audio generated", 42),
    (lambda j: j.request.pop("text"), "'text'", 40),
    (lambda j: j.request["params"].update(speed="fast"),
     "could not convert string to float: 'fast'", 40),
])
def test_failures_come_at_their_step(cadence_job, change, message, last_progress):
    job = cadence_job
    change(job)
    job.write()
    steps, callback = progress_recorder()
    with pytest.raises(Exception) as error:
        cadence_runner.run_synthesis(job.request, time.time(), None, callback)
    assert str(error.value) == message
    schedule = [33, 36, 38, 40, 42]
    assert [p for p, _, _ in steps] == schedule[:schedule.index(last_progress) + 1]
    assert job.calls("inference_zero_shot") == []
    assert len(job.calls("AutoModel")) == 1


def test_worker_requests_with_paths_cycles_and_deep_nesting(cadence_job):
    from pathlib import Path

    job = cadence_job
    job.write()
    request = dict(job.request, repo_dir=Path(job.request["repo_dir"]),
                   reference_audio_path=Path(job.request["reference_audio_path"]))
    request["worker_state"] = {1: "ignored", None: True}
    cadence_runner.run_synthesis(request, time.time())
    assert job.report()["reference_audio_path"] == job.request["reference_audio_path"]

    cyclic = dict(job.request)
    cyclic["params"] = {"loop": []}
    cyclic["params"]["loop"].append(cyclic["params"])
    with pytest.raises(ValueError, match="Circular reference detected"):
        cadence_runner.run_synthesis(cyclic, time.time())
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(ValueError, match="Request is nested too deeply"):
        cadence_runner.run_synthesis(dict(job.request, params={"note": deep}), time.time())


@pytest.mark.parametrize("fp16, loaded_as", [(0, False), (None, False), ("false", True), ([], False),
                                             ([0], True), (0.0, False), ("", False)])
def test_fp16_follows_the_truth_value(cadence_job, fp16, loaded_as):
    job = cadence_job
    job.request["params"]["fp16"] = fp16
    job.write()
    runtime = cadence_runner.run_synthesis(job.request, time.time())
    assert runtime.fp16 is loaded_as
    assert job.calls("AutoModel")[0]["kwargs"]["fp16"] is loaded_as


def test_runtime_creation_edits_sys_path_and_marks_its_stages(cadence_job):
    job = cadence_job
    job.write()
    repo = job.request["repo_dir"]
    matcha = repo + "/third_party/Matcha-TTS"
    ticks = iter(range(100))
    timer = cadence_runner.StageTimer(clock=lambda: next(ticks))
    before = list(sys.path)
    try:
        runtime = cadence_runner.CosyVoice3Runtime(repo, job.request["model_dir"], fp16=False,
                                                   timer=timer)
        cadence_runner.CosyVoice3Runtime(repo, job.request["model_dir"], fp16=False)
        assert sys.path[:2] == [repo, repo] and sys.path[-2:] == [matcha, matcha]
        assert sys.path[2:-2] == before
    finally:
        sys.path[:] = before
    assert list(timer.snapshot()) == ["import_runtime_seconds", "model_load_seconds",
                                      "total_elapsed_seconds"]
    assert runtime.matches(repo + "/", job.request["model_dir"], fp16=False)
    assert not runtime.matches(repo, job.request["model_dir"], fp16=True)
    assert job.calls("AutoModel")[0]["sys_path"][0] == repo
    with pytest.raises(TypeError):
        cadence_runner.CosyVoice3Runtime(repo, job.request["model_dir"], False)


@pytest.mark.parametrize("frontend, text_frontend, normalize_calls", [
    ("split", True, [{"split": False, "text_frontend": True}, {"split": True, "text_frontend": True}]),
    ("split", False, []),
    ("none", True, []),
    ("no_text_normalize", True, []),
])
def test_text_frontend_is_used_only_when_asked_and_present(cadence_job, frontend, text_frontend,
                                                           normalize_calls):
    job = cadence_job
    job.config.update(frontend=frontend, split_as_generator=True,
                      normalize_replacements={"Reference": "REF"})
    job.request["params"]["text_frontend"] = text_frontend
    job.request["text"] = "First sentence of the test is long enough. Second one follows it here."
    job.write()
    cadence_runner.run_synthesis(job.request, time.time())
    calls = job.calls("text_normalize")
    assert [c["kwargs"] for c in calls] == normalize_calls
    report = job.report()
    if normalize_calls:
        assert report["prompt_text"].endswith("REF transcript.")
        assert calls[1]["args"] == [job.request["text"]]
    else:
        assert report["prompt_text"].endswith("Reference transcript.")
        assert report["synthesis_chunks"] == [job.request["text"][:60],
                                              job.request["text"][60:].strip()]


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_interrupt_or_exit_in_the_callback_reaches_the_worker_unchanged(cadence_job, exception):
    job = cadence_job
    job.write()
    raised = exception("from the worker")

    def callback(progress, message, log_message):
        if progress == 38:
            raise raised

    with pytest.raises(exception) as caught:
        cadence_runner.run_synthesis(job.request, time.time(), None, callback)
    assert caught.value is raised


def test_runs_from_a_worker_thread_with_non_ascii_chunks(cadence_job):
    import threading

    job = cadence_job
    pieces = ["Grüße aus Köln, ein langer Satz hier!", "你好世界，这是一个足够长的中文句子，用来测试字符计数是否正确！"]
    job.config["split_pieces"] = pieces
    job.config["items_per_chunk"] = 2
    job.write()
    steps, callback = progress_recorder()
    result = {}
    worker = threading.Thread(target=lambda: result.update(
        runtime=cadence_runner.run_synthesis(job.request, time.time() - 100, None, callback)))
    worker.start()
    worker.join(120)
    assert isinstance(result["runtime"], cadence_runner.CosyVoice3Runtime)
    report = job.report()
    assert [t["chars"] for t in report["chunk_timings"]] == [len(p) for p in pieces]
    assert [s[2] for s in steps if s[0] in (54, 65)] == [
        f"CosyVoice3 inference chunk={i} total=2 chars={len(p)}" for i, p in enumerate(pieces, 1)]
    assert 100 <= report["elapsed_seconds"] < 160
    # Two items per chunk, joined in order: each chunk's items follow each other.
    assert report["outputs"][0]["samples"] == 4 * round(0.05 * 24000)


def test_main_without_standard_streams(cadence_job, monkeypatch):
    # A worker started by pythonw has no sys.stdout and sys.stderr.
    job = cadence_job
    del job.request["model_id"]
    request = job.write()
    monkeypatch.setattr(sys, "stdout", None)
    monkeypatch.setattr(sys, "stderr", None)
    assert cadence_runner.main(["--request", str(request)]) == 1
    for argv, status in [(["--bogus"], 2), (["-h"], 0)]:
        with pytest.raises(SystemExit) as exit:
            cadence_runner.main(argv)
        assert exit.value.code == status


def test_a_worker_job_naming_another_toolkit_folder_fails(cadence_job, tmp_path):
    job = cadence_job
    check_another_toolkit_folder_fails(cadence_runner, job, tmp_path, "CosyVoice3", "AutoModel",
                                       job.request["repo_dir"] + "/")
