"""cadence_runner as the product starts it: statuses, the failure line, the
files a job leaves, the report text, ffmpeg, Ctrl+C and the interpreter's end.
Rows that check only the job's own outcome run the module's main in this
process (the same code, without starting torch again for each row)."""

import json
import os
import signal
import subprocess
import time
import wave

import pytest

import job_processes
from runner_jobs import CADENCE_RUNNER

BROKEN_PYTHON = {"PYTHONHOME": "/nonexistent/python-home"}


def fake_ffmpeg(folder, body):
    """The stand-in ffmpeg, in a folder whose name a command line built by
    quoting would get wrong."""
    return job_processes.fake_ffmpeg(folder, body, dir_name="fake ffmpeg's dir")


def run(args, env=None):
    return subprocess.run([str(CADENCE_RUNNER), *args], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, **(env or {})))


def test_help_and_bad_requests_never_start_python(tmp_path):
    # With PYTHONHOME pointing nowhere, starting the interpreter would fail.
    result = run(["--help"], BROKEN_PYTHON)
    assert result.returncode == 0, result.stderr
    assert "Run CosyVoice3 synthesis." in result.stdout and "Path to request JSON" in result.stdout
    assert result.stderr == ""

    for content, message in [("[1, 2]", "Request JSON must be an object"),
                             ("12", "Request JSON must be an object"),
                             ("\ufeff\"text\"", "Request JSON must be an object"),
                             ("{", None)]:
        request = tmp_path / "request.json"
        request.write_text(content, encoding="utf-8")
        result = run(["--request", str(request)], BROKEN_PYTHON)
        assert result.returncode == 1
        assert "CosyVoice3 runner failed" not in result.stderr
        if message:
            assert result.stderr == f"ValueError: {message}\n"

    result = run(["--request", str(tmp_path / "missing.json")], BROKEN_PYTHON)
    assert result.returncode == 1 and "No such file or directory" in result.stderr


@pytest.mark.parametrize("args", [[], ["--request"], ["--request", "a", "extra"], ["--nope", "x"]])
def test_usage_errors_exit_with_2(args):
    result = run(args)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: cadence_runner [-h] --request REQUEST\n")
    assert result.stdout == ""


def test_successful_job_writes_the_report_in_python_json_text(cadence_job):
    job = cadence_job
    job.request["text"] = "Grüße aus Köln! 你好，世界。\"Quoted\" \\ tab\tend"
    job.request["model_id"] = {"name": "模型", "rev": 3}
    job.request["params"] = {"prompt_text": "Höflich.", "speed": "1.25", "fp16": "false",
                             "mode": "zero_shot", "extra": [1.0, None, 1e16]}
    job.config["items_per_chunk"] = 2
    result = job.run_program("--request=" + str(job.write()))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")

    text = job.report_path.read_bytes().decode("utf-8")
    report = json.loads(text)
    assert text == json.dumps(report, indent=2, ensure_ascii=False)
    assert list(report) == [
        "project", "model", "mode", "target_text", "reference_audio_path",
        "prepared_reference_audio_path", "prompt_text", "chunk_count", "synthesis_chunks",
        "chunk_timings", "runtime_reused", "timings", "outputs", "elapsed_seconds"]
    assert report["project"] == "CosyVoice"
    assert report["model"] == {"name": "模型", "rev": 3}
    assert report["target_text"] == job.request["text"]
    assert report["prepared_reference_audio_path"] == str(job.out_dir / "reference_prompt.wav")
    assert report["prompt_text"] == "You are a helpful assistant.<|endofprompt|>Höflich."
    assert report["chunk_count"] == len(report["synthesis_chunks"]) == len(report["chunk_timings"])
    assert report["runtime_reused"] is False
    assert list(report["timings"]) == [
        "import_runtime_seconds", "model_load_seconds", "normalize_reference_audio_seconds",
        "prompt_text_normalize_seconds", "target_text_chunking_seconds", "inference_total_seconds",
        "concat_and_save_audio_seconds", "normalize_lip16k_audio_seconds",
        "read_audio_info_seconds", "total_elapsed_seconds"]
    output = report["outputs"][0]
    assert list(output) == ["name", "path", "lip16k_path", "sample_rate", "samples",
                            "duration_seconds", "params"]
    assert output["params"] == job.request["params"]
    assert output["sample_rate"] == 24000
    assert output["duration_seconds"] == round(output["samples"] / 24000, 3)
    # fp16 "false" is a non-empty string, so true; speed "1.25" is a number.
    assert job.calls("AutoModel")[0]["kwargs"] == {"model_dir": job.request["model_dir"],
                                                   "fp16": True}
    inference = job.calls("inference_zero_shot")
    assert inference[0]["kwargs"] == {"stream": False, "speed": 1.25, "text_frontend": False}
    assert inference[0]["args"][1:] == [report["prompt_text"],
                                        str(job.out_dir / "reference_prompt.wav")]
    # Two items per chunk: the output holds both.
    assert output["samples"] == sum(2 * round(0.05 * 24000 / 1.25) for _ in inference)


def test_report_paths_are_in_normal_form_and_the_reference_is_echoed(cadence_job, run_in_process):
    job = cadence_job
    out = str(job.out_dir)
    job.request["output_wav_path"] = out + "//./voice.wav"
    job.request["output_lip16k_wav_path"] = out + "/./voice_lip16k.wav/"
    job.request["reference_audio_path"] = str(job.reference).replace("/", "//")[1:]
    result = run_in_process(job)
    assert result.returncode == 0, result.stderr
    report = job.report()
    assert report["outputs"][0]["path"] == out + "/voice.wav"
    assert report["outputs"][0]["lip16k_path"] == out + "/voice_lip16k.wav"
    assert report["reference_audio_path"] == job.request["reference_audio_path"]


@pytest.mark.parametrize("params", [None, {}, "absent"])
def test_empty_params_are_echoed_as_an_empty_object(cadence_job, run_in_process, params):
    job = cadence_job
    if params == "absent":
        del job.request["params"]
    else:
        job.request["params"] = params
    assert run_in_process(job).returncode == 0
    assert job.report()["outputs"][0]["params"] == {}
    assert job.report()["mode"] == "zero_shot"
    assert job.calls("AutoModel")[0]["kwargs"]["fp16"] is True


def failure_cases():
    reference_missing = "Reference audio not found: "
    return [
        # (name, change to the job, expected message (callable gets the job), files left)
        ("repo_dir", lambda j: j.request.pop("repo_dir"), "'repo_dir'", []),
        ("model_dir", lambda j: j.request.pop("model_dir"), "'model_dir'", []),
        ("output_wav_path", lambda j: j.request.pop("output_wav_path"), "'output_wav_path'", []),
        ("output_lip16k_wav_path", lambda j: j.request.pop("output_lip16k_wav_path"),
         "'output_lip16k_wav_path'", []),
        ("report_path", lambda j: j.request.pop("report_path"), "'report_path'", []),
        ("reference null", lambda j: j.request.update(reference_audio_path=None),
         "CosyVoice3 zero-shot synthesis requires reference_audio_path", ["out"]),
        ("reference empty", lambda j: j.request.update(reference_audio_path=""),
         "CosyVoice3 zero-shot synthesis requires reference_audio_path", ["out"]),
        ("reference absent", lambda j: j.request.pop("reference_audio_path"),
         "CosyVoice3 zero-shot synthesis requires reference_audio_path", ["out"]),
        ("toolkit missing", lambda j: j.request.update(repo_dir=str(j.root)),
         "No module named 'cosyvoice'", ["out"]),
        ("model not loadable", lambda j: j.config.update(raise_at_load="weights are missing"),
         "weights are missing", ["out"]),
        ("reference file missing", lambda j: j.request.update(
            reference_audio_path=str(j.root / "nope.wav")),
         lambda j: reference_missing + str(j.root / "nope.wav"), ["out"]),
        ("speed", lambda j: j.request["params"].update(speed="fast"),
         "could not convert string to float: 'fast'", ["out/reference_prompt.wav"]),
        ("speed null", lambda j: j.request["params"].update(speed=None),
         "float() argument must be a string or a real number, not 'NoneType'",
         ["out/reference_prompt.wav"]),
        ("text", lambda j: j.request.pop("text"), "'text'", ["out/reference_prompt.wav"]),
        ("inference", lambda j: j.config.update(raise_at_inference="decoder exploded"),
         "decoder exploded", ["out/reference_prompt.wav"]),
        ("no audio", lambda j: j.config.update(items_per_chunk=0), "No audio generated",
         ["out/reference_prompt.wav"]),
        ("no chunks", lambda j: j.request.update(text="  \n "), "No audio generated",
         ["out/reference_prompt.wav"]),
        ("model_id", lambda j: j.request.pop("model_id"), "'model_id'",
         ["out/reference_prompt.wav", "out/voice.wav", "out/voice_lip16k.wav"]),
        ("report directory", lambda j: j.request.update(
            report_path=str(j.root / "missing" / "report.json")),
         lambda j: f"[Errno 2] No such file or directory: '{j.root / 'missing' / 'report.json'}'",
         ["out/reference_prompt.wav", "out/voice.wav", "out/voice_lip16k.wav"]),
    ]


def assert_failed_at_its_step(job, result, message, files):
    expected = message(job) if callable(message) else message
    assert result.returncode == 1
    assert result.stderr == f"CosyVoice3 runner failed: {expected}\n"
    assert result.stdout == ""
    for file in files:
        assert (job.root / file).exists(), file
    assert not (job.out_dir / "report.json").exists()
    assert not list(job.root.rglob("report.json"))


# The program and the module run the same main; the table runs it in this
# process, and a row raised by Python and one raised by C++ also run as the
# real program, whose own streams and exit status are what the product reads.
@pytest.mark.parametrize("name, change, message, files", failure_cases(),
                         ids=[c[0] for c in failure_cases()])
def test_failures_print_one_line_and_leave_no_report(cadence_job, run_in_process,
                                                     name, change, message, files):
    change(cadence_job)
    assert_failed_at_its_step(cadence_job, run_in_process(cadence_job), message, files)


@pytest.mark.parametrize("name", ["model not loadable", "reference file missing"])
def test_failures_through_the_program(cadence_job, name):
    _, change, message, files = next(c for c in failure_cases() if c[0] == name)
    change(cadence_job)
    assert_failed_at_its_step(cadence_job, cadence_job.run_program(), message, files)


def test_unwritable_output_wav_fails_with_the_library_message(cadence_job, run_in_process):
    job = cadence_job
    (job.out_dir / "voice.wav").mkdir(parents=True)  # a directory where the WAV should go
    result = run_in_process(job)
    assert result.returncode == 1
    assert result.stderr.startswith("CosyVoice3 runner failed: ")
    assert not job.report_path.exists()


def test_real_ffmpeg_makes_16k_mono_copies(cadence_job):
    job = cadence_job
    job.request["ffmpeg_exe"] = "ffmpeg"  # found on PATH, as the product may pass it
    job.config.update(sample_rate=22050, seconds_per_item=0.5)
    result = job.run_program()
    assert result.returncode == 0, result.stderr
    for name in ("reference_prompt.wav", "voice_lip16k.wav"):
        with wave.open(str(job.out_dir / name)) as w:
            assert (w.getframerate(), w.getnchannels()) == (16000, 1), name
    report = job.report()
    assert report["outputs"][0]["sample_rate"] == 22050


def test_fake_ffmpeg_receives_the_exact_argument_vector(cadence_job, run_in_process):
    job = cadence_job
    log = job.root / "argv.log"
    ffmpeg = fake_ffmpeg(job.root, f'for a in "$@"; do printf "%s\\n" "$a" >> "{log}"; done\n'
                                    'for last; do :; done; cp "$5" "$last"\n')
    odd = job.root / "out dir 'quoted' \"twice\""
    job.request.update(ffmpeg_exe=str(ffmpeg),
                       output_wav_path=str(odd / "voice.wav"),
                       output_lip16k_wav_path=str(odd / "lip 16k.wav"),
                       report_path=str(odd / "report.json"))
    result = run_in_process(job)
    assert result.returncode == 0, result.stderr
    # Each output is written to a temporary beside it, hence the named format.
    tail = ["-ac", "1", "-ar", "16000", "-af", "loudnorm=I=-18:TP=-1.5:LRA=11", "-f", "wav"]
    temporary = job_processes.temporary_in(odd)
    assert job_processes.any_temporary(log.read_text()).splitlines() == (
        ["-y", "-v", "error", "-i", str(job.reference)] + tail + [temporary]
        + ["-y", "-v", "error", "-i", str(odd / "voice.wav")] + tail + [temporary])
    assert (odd / "lip 16k.wav").read_bytes() == (odd / "voice.wav").read_bytes()
    assert job_processes.temporaries(job.root) == []


def test_failing_ffmpeg_names_the_command_and_status(cadence_job, run_in_process):
    job = cadence_job
    ffmpeg = fake_ffmpeg(job.root, "exit 3\n")
    job.request["ffmpeg_exe"] = str(ffmpeg)
    result = run_in_process(job)
    argv = [str(ffmpeg), "-y", "-v", "error", "-i", str(job.reference), "-ac", "1", "-ar",
            "16000", "-af", "loudnorm=I=-18:TP=-1.5:LRA=11", "-f", "wav",
            job_processes.temporary_in(job.out_dir)]
    assert result.returncode == 1
    assert job_processes.any_temporary(result.stderr) == (
        f"CosyVoice3 runner failed: Command '{argv!r}' returned non-zero exit status 3.\n")


def test_failing_lip_sync_conversion_leaves_the_output_wav(cadence_job, run_in_process):
    """And the earlier lip-sync copy, though ffmpeg wrote part of its output."""
    job = cadence_job
    # Converts the reference, fails on the synthesised output.
    ffmpeg = fake_ffmpeg(job.root, 'for last; do :; done\n'
                                   'case "$5" in *voice.wav) echo partial > "$last"; exit 5;; esac\n'
                                   'cp "$5" "$last"\n')
    job.request["ffmpeg_exe"] = str(ffmpeg)
    job.out_dir.mkdir()
    earlier = job.out_dir / "voice_lip16k.wav"
    earlier.write_bytes(b"earlier lip-sync copy")
    result = run_in_process(job)
    assert result.returncode == 1
    assert result.stderr.startswith("CosyVoice3 runner failed: Command '")
    assert job_processes.any_temporary(result.stderr).endswith(
        f"'-f', 'wav', '{job_processes.temporary_in(job.out_dir)}']' "
        "returned non-zero exit status 5.\n")
    assert f"'-i', '{job.out_dir / 'voice.wav'}'" in result.stderr
    assert (job.out_dir / "voice.wav").exists() and (job.out_dir / "reference_prompt.wav").exists()
    assert earlier.read_bytes() == b"earlier lip-sync copy"
    assert job_processes.temporaries(job.root) == []
    assert not job.report_path.exists()


def test_ctrl_c_while_waiting_on_ffmpeg_ends_the_job_without_waiting_for_it(cadence_job):
    job = cadence_job
    started = job.root / "ffmpeg-started"
    job.request["ffmpeg_exe"] = str(fake_ffmpeg(job.root, f'touch "{started}"; exec sleep 30\n'))
    process = subprocess.Popen([str(CADENCE_RUNNER), "--request", str(job.write())],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not started.exists():
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)  # to the runner only, not to ffmpeg
        # ffmpeg would sleep for 30 s: ending well before that shows the runner
        # stopped it instead of waiting. (How fast is a benchmark's business;
        # the interpreter's exit with torch loaded varies with the machine's load.)
        sent = time.monotonic()
        status = process.wait(timeout=20)
        assert time.monotonic() - sent < 10.0
        assert status != 0
        assert "KeyboardInterrupt" in process.stderr.read()
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("statement, status", [("sys.exit(7)", 7), ("sys.exit()", 0),
                                               ("raise KeyboardInterrupt", 130)])
def test_exit_requests_and_interrupts_from_the_toolkit(cadence_job, statement, status):
    job = cadence_job
    tree = job.root / "exiting_toolkit"
    (tree / "cosyvoice" / "cli").mkdir(parents=True)
    (tree / "cosyvoice" / "__init__.py").write_text("")
    (tree / "cosyvoice" / "cli" / "__init__.py").write_text("")
    (tree / "cosyvoice" / "cli" / "cosyvoice.py").write_text(
        f"import sys\n\ndef AutoModel(**kwargs):\n    {statement}\n")
    job.request["repo_dir"] = str(tree)
    result = job.run_program()
    assert result.returncode == status
    assert "CosyVoice3 runner failed" not in result.stderr
    assert not job.report_path.exists()
