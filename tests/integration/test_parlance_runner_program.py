"""parlance_runner as the product starts it: the exact report, the failure
line with its traceback at each step, the files a job leaves, and a WAV left
by an earlier job that must not pass for this job's audio."""

import json
import os
import subprocess
import wave

import pytest

from runner_jobs import PARLANCE_RUNNER

BROKEN_PYTHON = {"PYTHONHOME": "/nonexistent/python-home"}
STAGES = ["import_runtime_seconds", "model_load_seconds", "inference_total_seconds",
          "normalize_lip16k_audio_seconds", "read_audio_info_seconds", "total_elapsed_seconds"]


def run(args, env=None):
    return subprocess.run([str(PARLANCE_RUNNER), *args], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, **(env or {})))


def test_help_usage_and_bad_requests_never_start_python(tmp_path):
    result = run(["--help"], BROKEN_PYTHON)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("usage: parlance_runner [-h] --request REQUEST\n")
    assert "Run IndexTTS1 synthesis." in result.stdout and "Path to request JSON" in result.stdout

    result = run(["--nope"], BROKEN_PYTHON)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: parlance_runner [-h] --request REQUEST\n")

    request = tmp_path / "request.json"
    request.write_text("\ufeff[1, 2]", encoding="utf-8")
    result = run(["--request", str(request)], BROKEN_PYTHON)
    assert (result.returncode, result.stderr) == (1, "ValueError: Request JSON must be an object\n")


def test_successful_job_writes_the_exact_report(parlance_job):
    job = parlance_job
    job.request["text"] = "Grüße aus Köln! 你好，世界。\"Quoted\" \\ tab\tend"
    job.request["model_id"] = {"name": "模型", "rev": 3}
    job.request["output_wav_path"] = str(job.out_dir) + "//./voice.wav"
    job.request["params"] = {"fp16": "false", "cuda_kernel": 0, "mode": "clone",
                             "extra": [1.0, None, 1e16, "ü"]}
    result = job.run_program()
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")

    text = job.report_path.read_bytes().decode("utf-8")
    report = json.loads(text)
    assert list(report["timings"]) == STAGES
    samples = round(0.05 * 22050)
    expected = {
        "project": "IndexTTS1",
        "model": {"name": "模型", "rev": 3},
        "mode": "clone",
        "target_text": job.request["text"],
        "reference_audio_path": job.request["reference_audio_path"],
        "runtime_reused": False,
        "timings": report["timings"],
        "outputs": [{
            "name": "generated_voice",
            "path": str(job.out_dir / "voice.wav"),
            "lip16k_path": str(job.out_dir / "voice_lip16k.wav"),
            "sample_rate": 22050,
            "samples": samples,
            "duration_seconds": round(samples / 22050, 3),
            "params": job.request["params"],
        }],
        "elapsed_seconds": report["elapsed_seconds"],
    }
    assert text == json.dumps(expected, indent=2, ensure_ascii=False)
    assert 0 <= report["elapsed_seconds"] < 60

    # fp16 "false" is a non-empty string, so true; cuda_kernel 0 is false.
    assert job.calls("IndexTTS")[0]["kwargs"] == {
        "model_dir": str(job.model_dir), "cfg_path": str(job.model_dir / "config.yaml"),
        "use_fp16": True, "use_cuda_kernel": False}
    assert job.calls("infer")[0] == {"call": "infer", "kwargs": {}, "args": [
        job.request["reference_audio_path"], job.request["text"], str(job.out_dir / "voice.wav")]}
    # Without ffmpeg the lip-sync file is a byte copy of the output.
    assert (job.out_dir / "voice_lip16k.wav").read_bytes() == (job.out_dir / "voice.wav").read_bytes()


def test_text_given_as_a_number_is_spoken_as_its_text(parlance_job):
    job = parlance_job
    job.request["text"] = 12.5
    del job.request["params"]
    result = job.run_program()
    assert result.returncode == 0, result.stderr
    assert job.calls("infer")[0]["args"][1] == "12.5"
    report = job.report()
    assert report["target_text"] == 12.5 and report["mode"] == "zero_shot"
    assert report["outputs"][0]["params"] == {}
    assert '"target_text": 12.5,' in job.report_path.read_text(encoding="utf-8")


def native_traceback(kind, message):
    return f"Traceback (most recent call last):\n  run_synthesis (native code)\n{kind}: {message}\n"


def failure_cases():
    missing_report_dir = lambda j: j.root / "missing" / "report.json"  # noqa: E731
    return [
        # (name, change, message (callable gets the job), Python exception type or None for
        #  our own error with its kind, files left below the job root)
        ("repo_dir", lambda j: j.request.pop("repo_dir"), "'repo_dir'", "KeyError", []),
        ("model_dir", lambda j: j.request.pop("model_dir"), "'model_dir'", "KeyError", []),
        ("output_wav_path", lambda j: j.request.pop("output_wav_path"), "'output_wav_path'",
         "KeyError", []),
        ("report_path", lambda j: j.request.pop("report_path"), "'report_path'", "KeyError", []),
        ("reference null", lambda j: j.request.update(reference_audio_path=None),
         "IndexTTS1 zero-shot synthesis requires reference_audio_path", "ValueError", ["out"]),
        ("reference empty", lambda j: j.request.update(reference_audio_path=""),
         "IndexTTS1 zero-shot synthesis requires reference_audio_path", "ValueError", ["out"]),
        ("toolkit missing", lambda j: j.request.update(repo_dir=str(j.root)),
         "No module named 'indextts'", "ModuleNotFoundError", ["out"]),
        ("model not loadable", lambda j: j.config.update(raise_at_load="weights are missing"),
         "weights are missing", "RuntimeError", ["out"]),
        ("text", lambda j: j.request.pop("text"), "'text'", "KeyError", ["out"]),
        ("inference", lambda j: j.config.update(raise_at_inference="decoder exploded"),
         "decoder exploded", "RuntimeError", ["out"]),
        ("no audio", lambda j: j.config.update(write_output=False), "No audio generated",
         "RuntimeError", ["out"]),
        ("model_id", lambda j: j.request.pop("model_id"), "'model_id'", "KeyError",
         ["out/voice.wav", "out/voice_lip16k.wav"]),
        ("sample rate 0", lambda j: j.config.update(header_sample_rate=0), "division by zero",
         "ZeroDivisionError", ["out/voice.wav", "out/voice_lip16k.wav"]),
        ("report directory", lambda j: j.request.update(report_path=str(missing_report_dir(j))),
         lambda j: f"[Errno 2] No such file or directory: '{missing_report_dir(j)}'",
         "FileNotFoundError", ["out/voice.wav", "out/voice_lip16k.wav"]),
    ]


PYTHON_RAISED = {"toolkit missing", "model not loadable", "inference"}


@pytest.mark.parametrize("name, change, message, kind, files", failure_cases(),
                         ids=[c[0] for c in failure_cases()])
def test_failures_print_the_line_and_the_traceback(parlance_job, name, change, message, kind,
                                                   files):
    job = parlance_job
    change(job)
    result = job.run_program()
    expected = message(job) if callable(message) else message
    assert result.returncode == 1
    assert result.stdout == ""
    line, _, traceback = result.stderr.partition("\n")
    assert line == f"IndexTTS1 runner failed: {expected}"
    if name in PYTHON_RAISED:
        # Python's own traceback, down to the toolkit's frames.
        assert traceback.startswith("Traceback (most recent call last):\n  File ")
        assert traceback.endswith(f"{kind}: {expected}\n")
        if name != "toolkit missing":
            assert "indextts" in traceback and "infer.py" in traceback
    else:
        assert traceback == native_traceback(kind, expected)
    for file in files:
        assert (job.root / file).exists(), file
    assert not list(job.root.rglob("report.json"))


@pytest.mark.parametrize("toolkit_writes", [False, True])
def test_a_wav_left_by_an_earlier_job_is_not_this_jobs_audio(parlance_job, toolkit_writes):
    job = parlance_job
    job.out_dir.mkdir()
    old = job.out_dir / "voice.wav"
    with wave.open(str(old), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\x01\x00" * 800)
    old_bytes, old_stat = old.read_bytes(), old.stat()
    job.config["write_output"] = toolkit_writes
    result = job.run_program()
    if toolkit_writes:
        assert result.returncode == 0, result.stderr
        assert job.report()["outputs"][0]["sample_rate"] == 22050
        return
    assert result.returncode == 1
    assert result.stderr.startswith("IndexTTS1 runner failed: No audio generated\n")
    assert old.read_bytes() == old_bytes
    assert (old.stat().st_ino, old.stat().st_mtime_ns) == (old_stat.st_ino, old_stat.st_mtime_ns)
    assert not (job.out_dir / "voice_lip16k.wav").exists()
    assert not job.report_path.exists()


def test_real_ffmpeg_makes_a_16k_mono_lip_sync_copy(parlance_job):
    job = parlance_job
    job.request["ffmpeg_exe"] = "ffmpeg"
    job.config["seconds_per_item"] = 0.5
    result = job.run_program()
    assert result.returncode == 0, result.stderr
    with wave.open(str(job.out_dir / "voice_lip16k.wav")) as w:
        assert (w.getframerate(), w.getnchannels()) == (16000, 1)
    assert job.report()["outputs"][0]["sample_rate"] == 22050


@pytest.mark.parametrize("statement, status", [("sys.exit(7)", 7), ("raise KeyboardInterrupt", 130)])
def test_exit_requests_and_interrupts_keep_their_outcome(parlance_job, statement, status):
    job = parlance_job
    tree = job.root / "exiting_toolkit"
    (tree / "indextts").mkdir(parents=True)
    (tree / "indextts" / "__init__.py").write_text("")
    (tree / "indextts" / "infer.py").write_text(
        f"import sys\n\nclass IndexTTS:\n    def __init__(self, **kwargs):\n        {statement}\n")
    job.request["repo_dir"] = str(tree)
    result = job.run_program()
    assert result.returncode == status
    assert "IndexTTS1 runner failed" not in result.stderr
    assert not job.report_path.exists()
