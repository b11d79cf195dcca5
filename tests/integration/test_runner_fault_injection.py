"""The runners when their surroundings fail: ffmpeg killed, hanging or
flooding standard error, a full file system under the report, an output
folder turning read-only mid-job, a toolkit failing in the middle of its
items, Ctrl+C at every stage, eight runners writing one report at once."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from job_processes import (any_temporary, fake_ffmpeg, process_ended, start, temporaries,
                           temporary_in, wait_for)
from runner_jobs import CadenceJob, ParlanceJob

RUNNERS = [(CadenceJob, "CosyVoice3"), (ParlanceJob, "IndexTTS1")]
RUNNER_IDS = [r[1] for r in RUNNERS]
AS_ROOT = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("mount"),
                             reason="mounts a file system, which needs root")


def first_line(result):
    return result.stderr.splitlines()[0] if result.stderr else ""


def ffmpeg_command(job, src, dst):
    return ("Command '" + repr([job.request["ffmpeg_exe"], "-y", "-v", "error", "-i", str(src),
                                "-ac", "1", "-ar", "16000", "-af", "loudnorm=I=-18:TP=-1.5:LRA=11",
                                "-f", "wav", str(dst)]) + "'")


def lip_sync_command(job):
    """The lip-sync copy's ffmpeg command as any_temporary shows it: ffmpeg
    writes a temporary beside the copy."""
    return ffmpeg_command(job, job.out_dir / "voice.wav", temporary_in(job.out_dir))


# A stand-in ffmpeg that copies the reference (so that CosyVoice3 gets past
# its reference step) and does `body` for the lip-sync copy.
def lip_sync_ffmpeg(job, body):
    return str(fake_ffmpeg(job.root, 'for last; do :; done\n'
                                     'case "$5" in *voice.wav) ;; *) cp "$5" "$last"; exit 0;; esac\n'
                                     + body))


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=RUNNER_IDS)
def test_ffmpeg_killed_by_a_signal_is_a_failure_naming_the_signal(tmp_path, job_class, runner,
                                                                  capsys, fresh_imports):
    job = job_class(tmp_path)
    job.request["ffmpeg_exe"] = lip_sync_ffmpeg(job, "kill -KILL $$\n")
    module = _module(runner)
    result = job.run_main(module, capsys)
    assert result.returncode == 1
    assert any_temporary(first_line(result)) == (f"{runner} runner failed: {lip_sync_command(job)} "
                                                 f"died with <Signals.SIGKILL: 9>.")
    assert not job.report_path.exists()
    assert temporaries(job.root) == []


def _module(runner):
    if runner == "CosyVoice3":
        from velmora_api.runners import cadence_runner
        return cadence_runner
    import parlance_runner
    return parlance_runner


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=RUNNER_IDS)
def test_ffmpeg_flooding_standard_error_ends_in_one_clear_failure_line(tmp_path, job_class,
                                                                        runner):
    """ffmpeg shares the runner's standard error; megabytes of it neither
    stall the job nor mix with the failure line that follows."""
    job = job_class(tmp_path)
    job.request["ffmpeg_exe"] = lip_sync_ffmpeg(
        job, "yes 'ffmpeg: something went wrong' | head -c 8000000 >&2\nexit 1\n")
    result = job.run_program(timeout=120)
    assert result.returncode == 1
    flood, failure = result.stderr.split(f"{runner} runner failed: ", 1)
    assert len(flood) == 8000000
    assert any_temporary(failure.splitlines()[0]) == (
        f"{lip_sync_command(job)} returned non-zero exit status 1.")
    if runner == "CosyVoice3":
        assert failure.count("\n") == 1
    assert not job.report_path.exists()


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=RUNNER_IDS)
def test_ffmpeg_that_never_exits_is_waited_for_until_an_interrupt(tmp_path, job_class, runner):
    """Without an interrupt the runner waits for ffmpeg as long as it runs
    (there is no time limit: a long recording takes long). Ctrl+C ends the
    wait at once, and an ffmpeg that ignores the request to stop is killed."""
    job = job_class(tmp_path)
    pid_file = job.root / "ffmpeg.pid"
    job.request["ffmpeg_exe"] = lip_sync_ffmpeg(
        job, f"trap '' INT TERM\necho $$ > \"{pid_file}\"\nwhile :; do sleep 1; done\n")
    process = start(job)
    try:
        wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), process)
        ffmpeg = int(pid_file.read_text())
        time.sleep(2)
        assert process.poll() is None  # still waiting
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 130
        assert time.monotonic() - interrupted < 5
        assert process.stderr.read() == "KeyboardInterrupt\n"
        deadline = time.monotonic() + 5
        while not process_ended(ffmpeg) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert process_ended(ffmpeg)
        assert not job.report_path.exists()
        assert not (job.out_dir / "voice_lip16k.wav").exists()
        assert temporaries(job.root) == []
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=RUNNER_IDS)
@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)],
                         ids=["SIGTERM", "SIGINT"])
def test_a_signal_during_the_lip_sync_copy_keeps_the_earlier_copy(tmp_path, job_class, runner,
                                                                   sig, status):
    """ffmpeg has begun its output when the signal comes: the copy an earlier
    job made stays as it was, and ffmpeg's unfinished file is removed."""
    job = job_class(tmp_path)
    job.out_dir.mkdir()
    earlier = job.out_dir / "voice_lip16k.wav"
    earlier.write_bytes(b"earlier lip-sync copy")
    pid_file = job.root / "ffmpeg.pid"
    job.request["ffmpeg_exe"] = lip_sync_ffmpeg(
        job, f'echo partial > "$last"\n'
             f'echo $$ > "{pid_file}.part" && mv "{pid_file}.part" "{pid_file}"\n'
             'exec sleep 30\n')
    process = start(job)
    try:
        wait_for(pid_file.exists, process)
        process.send_signal(sig)  # to the runner only, as a service manager sends it
        assert process.wait(timeout=10) == status
        ffmpeg = int(pid_file.read_text())
        deadline = time.monotonic() + 5
        while not process_ended(ffmpeg) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert process_ended(ffmpeg)
        assert earlier.read_bytes() == b"earlier lip-sync copy"
        assert temporaries(job.root) == []
        assert not job.report_path.exists()
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=RUNNER_IDS)
def test_a_toolkit_failing_in_the_middle_of_its_items(tmp_path, job_class, runner, capsys,
                                                      fresh_imports):
    job = job_class(tmp_path)
    job.config.update(items_per_chunk=3)
    if runner == "CosyVoice3":
        # Two of the chunk's three items, then the failure.
        job.config.update(raise_after_items=2)
        message = "stand-in inference failed after 2 items"
    else:
        job.config.update(raise_at_inference="decoder failed halfway")
        message = "decoder failed halfway"
    result = job.run_main(_module(runner), capsys)
    assert result.returncode == 1
    assert first_line(result) == f"{runner} runner failed: {message}"
    assert not (job.out_dir / "voice.wav").exists()
    assert not (job.out_dir / "voice_lip16k.wav").exists()
    assert not job.report_path.exists()
    assert temporaries(job.root) == []


# --- Ctrl+C at every stage ---------------------------------------------------

def stage_cases():
    """(runner, stage, set-up of the job returning the condition that shows
    the stage is under way)."""

    def logged(job, call):
        return lambda: any(e["call"] == call for e in job.calls())

    def model_load(job):
        job.config.update(load_seconds=60)
        return logged(job, "AutoModel" if isinstance(job, CadenceJob) else "IndexTTS")

    def ffmpeg_step(reference):
        def setup(job):
            marker = job.root / "ffmpeg-running"
            body = f'touch "{marker}"\nexec sleep 60\n'
            job.request["ffmpeg_exe"] = (str(fake_ffmpeg(job.root, body)) if reference
                                         else lip_sync_ffmpeg(job, body))
            return marker.exists
        return setup

    def inference(job):
        job.config.update(sleep_seconds=60)
        return logged(job, "inference_zero_shot" if isinstance(job, CadenceJob) else "infer")

    cases = [("model load", model_load), ("reference audio", ffmpeg_step(True)),
             ("inference", inference), ("lip-sync copy", ffmpeg_step(False))]
    for job_class, runner in RUNNERS:
        for stage, setup in cases:
            if stage == "reference audio" and runner == "IndexTTS1":
                continue  # IndexTTS1 hands the recording to the toolkit unchanged
            yield pytest.param(job_class, stage, setup, id=f"{runner}-{stage}")


@pytest.mark.parametrize("job_class, stage, setup", stage_cases())
def test_ctrl_c_at_each_stage(tmp_path, job_class, stage, setup):
    job = job_class(tmp_path)
    under_way = setup(job)
    process = start(job)
    try:
        wait_for(under_way, process)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=15) == 130
        assert process.stderr.read() == "KeyboardInterrupt\n"
        assert not job.report_path.exists()
        assert temporaries(job.root) == []
        # Nothing half-written: what exists of the outputs was finished.
        for name in ("voice.wav", "voice_lip16k.wav"):
            path = job.out_dir / name
            assert not path.exists() or stage == "lip-sync copy" and name == "voice.wav", name
    finally:
        process.kill()
        process.wait()


def test_ctrl_c_while_funasr_builds_its_model_keeps_the_old_report(tmp_path):
    from runner_jobs import ScribeJob

    job = ScribeJob(tmp_path)
    job.config["load_seconds"] = 60
    job.report_path.parent.mkdir()
    job.report_path.write_text("an earlier report")
    environment = dict(os.environ, VELMORA_PROJECT_ROOT=str(job.root),
                       PYTHONPATH=os.environ.get("PYTHONPATH", ""))
    process = subprocess.Popen([sys.executable, "-m", "scribe_runner", "--request",
                                str(job.write_request())], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=environment, cwd=job.base)
    try:
        log = job.base / "paraformer" / "calls.jsonl"
        wait_for(lambda: log.exists() and '"AutoModel"' in log.read_text(encoding="utf-8"),
                 process)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=30)
        # Python's own end for an interrupt: its traceback, then the signal's status.
        assert process.returncode == -signal.SIGINT
        assert stderr.splitlines()[-1] == "KeyboardInterrupt"
        assert "FunASR failed" not in stderr
        assert job.report_path.read_text() == "an earlier report"
        assert sorted(p.name for p in job.report_path.parent.iterdir()) == ["report.json"]
    finally:
        process.kill()
        process.wait()


# --- file systems that fail ----------------------------------------------------

class Mounts:
    """Mounts made by a test, undone in reverse order."""

    def __init__(self):
        self.points = []

    def run(self, *args):
        subprocess.run(["mount", *args], check=True, capture_output=True)

    def tmpfs(self, point, size):
        point.mkdir(parents=True, exist_ok=True)
        self.run("-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(point))
        self.points.append(point)

    def bind_read_only(self, point):
        self.run("--bind", str(point), str(point))
        self.points.append(point)
        self.run("-o", "remount,ro,bind", str(point))

    def undo(self):
        for point in reversed(self.points):
            subprocess.run(["umount", "-l", str(point)], capture_output=True)


@pytest.fixture
def mounts():
    made = Mounts()
    try:
        yield made
    finally:
        made.undo()


def fill(folder):
    """Writes until the file system is full."""
    descriptor = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(descriptor, b"\0" * 1024):
            pass
    except OSError:
        pass
    finally:
        os.close(descriptor)


@AS_ROOT
@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=RUNNER_IDS)
def test_a_full_file_system_keeps_the_old_report(tmp_path, mounts, job_class, runner):
    job = job_class(tmp_path)
    reports = job.root / "reports"
    mounts.tmpfs(reports, "64k")
    job.request["report_path"] = str(reports / "report.json")
    job.report_path.write_text("an earlier job's report")
    fill(reports)
    result = job.run_program()
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == (
        f"{runner} runner failed: [Errno 28] No space left on device: '{job.report_path}'")
    assert job.report_path.read_text() == "an earlier job's report"
    assert sorted(p.name for p in reports.iterdir()) == ["filler", "report.json"]
    assert (job.out_dir / "voice_lip16k.wav").exists()  # the work was done


@AS_ROOT
@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=RUNNER_IDS)
def test_an_output_folder_turning_read_only_mid_job(tmp_path, mounts, job_class, runner):
    job = job_class(tmp_path)
    job.config.update(sleep_seconds=1.5)
    (job.root / "reports").mkdir()
    job.request["report_path"] = str(job.root / "reports" / "report.json")
    job.out_dir.mkdir()
    process = start(job)
    try:
        call = "inference_zero_shot" if runner == "CosyVoice3" else "infer"
        wait_for(lambda: any(e["call"] == call for e in job.calls()), process)
        mounts.bind_read_only(job.out_dir)
        assert process.wait(timeout=60) == 1
        stderr = process.stderr.read()
    finally:
        process.kill()
        process.wait()
    line = stderr.splitlines()[0]
    assert line.startswith(f"{runner} runner failed: ")
    assert "Read-only file system" in line or "voice.wav" in line, line
    if runner == "CosyVoice3":
        assert stderr.count("\n") == 1
    assert not job.report_path.exists()
    assert not (job.out_dir / "voice.wav").exists()
    assert temporaries(job.root) == []


# --- eight runners, one report -------------------------------------------------

def test_eight_runners_on_one_report_path_each_leave_a_complete_report(tmp_path):
    """Every version of the report anyone can read while they run, and the
    one left at the end, is one runner's complete report."""
    report = tmp_path / "shared" / "report.json"
    report.parent.mkdir()
    jobs = []
    for number in range(8):
        job = CadenceJob(tmp_path / f"job{number}")
        job.request["report_path"] = str(report)
        jobs.append(job)
    seen = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            try:
                seen.append(report.read_bytes())
            except FileNotFoundError:
                pass

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    processes = [start(job) for job in jobs]
    try:
        statuses = [process.wait(timeout=300) for process in processes]
    finally:
        done.set()
        watcher.join()
        for process in processes:
            process.kill()
            process.wait()
    assert statuses == [0] * 8, [p.stderr.read() for p in processes]
    outputs = {str(job.out_dir / "voice.wav") for job in jobs}
    for text in [*seen, report.read_bytes()]:
        assert json.loads(text)["outputs"][0]["path"] in outputs
    assert sorted(p.name for p in report.parent.iterdir()) == ["report.json"]
