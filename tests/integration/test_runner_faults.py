"""Both synthesis runners against hostile surroundings: outputs that name the
user's recording, special files at output paths, signals while ffmpeg runs
and at the very end of a job, reports an ordinary user may not write."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from job_processes import fake_ffmpeg, process_ended, start, temporaries, wait_for
from runner_jobs import CadenceJob, ParlanceJob

RUNNERS = [(CadenceJob, "CosyVoice3"), (ParlanceJob, "IndexTTS1")]
OUTPUT_KEYS = ["output_wav_path", "output_lip16k_wav_path", "report_path"]


def spellings(job):
    """Ways of naming the job's reference recording: (name, path text)."""
    reference = job.reference
    hard = job.root / "hard link.wav"
    os.link(reference, hard)
    soft = job.root / "soft link.wav"
    soft.symlink_to(reference)
    return [("same text", str(reference)),
            ("other spelling", str(job.root / "." / "out" / ".." / reference.name)),
            ("hard link", str(hard)),
            ("symbolic link", str(soft))]


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
@pytest.mark.parametrize("key", OUTPUT_KEYS)
def test_an_output_naming_the_reference_fails_before_any_work(tmp_path, job_class, runner, key):
    job = job_class(tmp_path)
    original = job.reference.read_bytes()
    for name, path in spellings(job):
        request = dict(job.request)
        job.request[key] = path
        result = job.run_program()
        job.request = request
        assert result.returncode == 1, (name, result.stderr)
        first_line = result.stderr.splitlines()[0]
        assert first_line == (f"{runner} runner failed: {key} names the same file as "
                              f"reference_audio_path: {path!r}"), name
        assert job.reference.read_bytes() == original, name
        assert not job.calls(), name  # the model was never loaded
        assert not (job.out_dir / "voice.wav").exists(), name
        assert not job.report_path.exists(), name


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
def test_other_existing_outputs_are_still_replaced(tmp_path, job_class, runner):
    job = job_class(tmp_path)
    job.out_dir.mkdir()
    for name in ("voice.wav", "voice_lip16k.wav", "report.json"):
        (job.out_dir / name).write_bytes(b"an earlier job's file")
    result = job.run_program()
    assert result.returncode == 0, result.stderr
    assert job.report()["outputs"][0]["samples"] > 0
    assert (job.out_dir / "voice_lip16k.wav").read_bytes()[:4] == b"RIFF"


class FifoReader:
    """Reads the whole of a FIFO in a thread; `release` frees a reader still
    waiting for a writer that never came."""

    def __init__(self, path):
        self.path = path
        self.text = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.text = self.path.read_text(encoding="utf-8")

    def release(self):
        self.thread.join(timeout=10)
        if self.thread.is_alive():
            try:
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
            self.thread.join(timeout=10)


SIGNAL_CASES = [
    # (signal, exit status, standard error)
    (signal.SIGTERM, 143, ""),
    (signal.SIGINT, 130, "KeyboardInterrupt\n"),
    (signal.SIGKILL, -signal.SIGKILL, ""),
]


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
@pytest.mark.parametrize("sig, status, stderr", SIGNAL_CASES, ids=[c[0].name for c in SIGNAL_CASES])
def test_a_signal_while_ffmpeg_runs_ends_ffmpeg_too(tmp_path, job_class, runner, sig, status,
                                                     stderr):
    job = job_class(tmp_path)
    pid_file = job.root / "ffmpeg.pid"
    job.request["ffmpeg_exe"] = str(fake_ffmpeg(job.root, f'echo $$ > "{pid_file}"; exec sleep 30\n'))
    process = start(job)
    try:
        wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), process)
        ffmpeg = int(pid_file.read_text())
        process.send_signal(sig)  # to the runner only, as a service manager sends it
        assert process.wait(timeout=10) == status
        assert process.stderr.read() == stderr
        for _ in range(250):
            if process_ended(ffmpeg):
                break
            time.sleep(0.02)
        assert process_ended(ffmpeg)
        assert not job.report_path.exists()
        if sig == signal.SIGKILL:
            # Nothing runs in a killed runner to remove the temporary ffmpeg
            # was writing; the next write in that folder sweeps it away.
            left = temporaries(job.root)
            assert len(left) == 1 and left[0].startswith(f".copy-{process.pid}-"), left
            del job.request["ffmpeg_exe"]
            assert job.run_program().returncode == 0
        assert temporaries(job.root) == []
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
def test_ctrl_c_that_ends_ffmpeg_first_is_still_an_interrupt(tmp_path, job_class, runner):
    """Ctrl+C in a terminal reaches the whole process group; ffmpeg may exit
    with its own failure status before the runner notices the signal."""
    job = job_class(tmp_path)
    started = job.root / "ffmpeg-started"
    job.request["ffmpeg_exe"] = str(fake_ffmpeg(
        job.root, f"trap 'kill $!; exit 1' INT\nsleep 30 >/dev/null 2>&1 &\n"
                  f'touch "{started}"\nwait\n'))
    process = start(job, start_new_session=True)
    try:
        wait_for(started.exists, process)
        os.killpg(process.pid, signal.SIGINT)
        assert process.wait(timeout=10) == 130
        assert process.stderr.read() == "KeyboardInterrupt\n"
        assert not job.report_path.exists()
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
@pytest.mark.parametrize("sig, status, stderr", SIGNAL_CASES[:2],
                         ids=[c[0].name for c in SIGNAL_CASES[:2]])
def test_a_signal_while_the_report_is_written_is_one_clear_outcome(tmp_path, job_class, runner,
                                                                    sig, status, stderr):
    """The report path is a FIFO, so the runner waits in the report write
    until the test reads it; the signal arrives there, after the job's last
    Python call."""
    job = job_class(tmp_path)
    job.out_dir.mkdir()
    os.mkfifo(job.report_path)
    process = start(job)
    reader = None
    try:
        wait_for(lambda: (job.out_dir / "voice_lip16k.wav").exists(), process)
        time.sleep(0.5)
        process.send_signal(sig)
        reader = FifoReader(job.report_path)
        assert process.wait(timeout=30) == status
        assert process.stderr.read() == stderr
        assert job.report_path.is_fifo()
        assert temporaries(job.root) == []
    finally:
        process.kill()
        process.wait()
        if reader:
            reader.release()


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
def test_a_fifo_report_receives_the_report(tmp_path, job_class, runner):
    job = job_class(tmp_path)
    job.out_dir.mkdir()
    os.mkfifo(job.report_path)
    reader = FifoReader(job.report_path)
    try:
        result = job.run_program()
    finally:
        reader.release()
    assert result.returncode == 0, result.stderr
    assert reader.text.startswith("{\n") and '"outputs"' in reader.text
    assert job.report_path.is_fifo()
    assert temporaries(job.root) == []


ORDINARY_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

REPORT_PERMISSION_CASES = [
    # (name, existing report: None or its mode, status)
    ("no report in a locked folder", None, 1),
    ("read-only report in a locked folder", 0o444, 1),
    ("writable report in a locked folder", 0o666, 0),
    ("/dev/null", "/dev/null", 0),
]


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="runs the runner as an ordinary user, which needs root and setpriv")
@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
@pytest.mark.parametrize("name, existing, status", REPORT_PERMISSION_CASES,
                         ids=[c[0] for c in REPORT_PERMISSION_CASES])
def test_a_report_an_ordinary_user_cannot_write_fails_before_the_work(job_class, runner, name,
                                                                      existing, status):
    root = Path(tempfile.mkdtemp())
    try:
        job = job_class(root)
        job.write()
        for path in [root, *root.rglob("*")]:
            path.chmod(0o777 if path.is_dir() else 0o666)
        locked = root / "reports"
        locked.mkdir(mode=0o755)  # root's: the runner may not create files here
        report = Path("/dev/null") if existing == "/dev/null" else locked / "report.json"
        if isinstance(existing, int):
            report.write_text("old")
            report.chmod(existing)
        job.request["report_path"] = str(report)
        result = subprocess.run([*ORDINARY_USER, str(job.program), "--request", str(job.write())],
                                capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, HOME=str(root)))
        assert result.returncode == status, result.stderr
        if status:
            assert result.stderr.splitlines()[0] == (
                f"{runner} runner failed: [Errno 13] Permission denied: '{report}'")
            assert not job.calls()  # before the model was loaded
            assert not (job.out_dir / "voice.wav").exists()
        if isinstance(existing, int):
            assert (report.read_text() == "old") == bool(status)
        assert sorted(p.name for p in locked.iterdir()) == (
            ["report.json"] if isinstance(existing, int) else [])
        assert Path("/dev/null").is_char_device()
    finally:
        shutil.rmtree(root)


READ_ONLY_OUTPUT_KEYS = ["report_path", "output_lip16k_wav_path"]


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                    reason="runs the runner as an ordinary user, which needs root and setpriv")
@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
@pytest.mark.parametrize("key", READ_ONLY_OUTPUT_KEYS)
def test_a_read_only_output_in_a_writable_folder_fails_before_the_work(job_class, runner, key):
    """Python's open(path, 'w') refuses a file the user made read-only, though
    the folder would let a rename replace it."""
    root = Path(tempfile.mkdtemp())
    try:
        job = job_class(root)
        job.out_dir.mkdir()
        protected = Path(job.request[key])
        protected.write_text("old")
        job.write()
        for path in [root, *root.rglob("*")]:
            path.chmod(0o777 if path.is_dir() else 0o666)
        protected.chmod(0o444)
        result = subprocess.run([*ORDINARY_USER, str(job.program), "--request", str(job.write())],
                                capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, HOME=str(root)))
        oracle = subprocess.run([*ORDINARY_USER, "/usr/bin/python3", "-c",
                                 "import sys; open(sys.argv[1], 'w')", str(protected)],
                                capture_output=True, text=True)
        assert oracle.stderr.splitlines()[-1] == (
            f"PermissionError: [Errno 13] Permission denied: '{protected}'")
        assert result.returncode == 1, result.stderr
        assert result.stderr.splitlines()[0] == (
            f"{runner} runner failed: [Errno 13] Permission denied: '{protected}'")
        assert not job.calls()  # before the model was loaded
        assert protected.read_text() == "old"
        assert not any(p.name.startswith(".copy-") for p in job.out_dir.iterdir())
    finally:
        shutil.rmtree(root)


@pytest.mark.parametrize("job_class, runner", RUNNERS, ids=[r[1] for r in RUNNERS])
def test_sigterm_while_the_lip_sync_copy_is_written_leaves_no_temporary(tmp_path, job_class,
                                                                        runner):
    """A long output makes the copy's temporary file visible for a moment;
    SIGTERM is sent the moment it appears. Only once the output WAV is there:
    the check before the work that the copy's folder can be written makes a
    probe file of the same kind, before the interpreter handles signals."""
    for attempt in range(3):
        job = job_class(tmp_path / str(attempt))
        job.config.update(seconds_per_item=120.0)
        job.out_dir.mkdir()
        # Elsewhere, so that a temporary seen in out/ is a copy's, never the report's.
        (job.root / "reports").mkdir()
        job.request["report_path"] = str(job.root / "reports" / "report.json")
        process = start(job)
        caught = False
        try:
            output = Path(job.request["output_wav_path"])
            while process.poll() is None and not caught:
                caught = output.exists() and any(
                    e.name.startswith(".copy-") for e in os.scandir(job.out_dir))
            if caught:
                process.send_signal(signal.SIGTERM)
            status = process.wait(timeout=60)
        finally:
            process.kill()
            process.wait()
        if caught:
            assert status == 143, process.stderr.read()
            assert temporaries(job.root) == []
            assert not job.report_path.exists()
            return
    pytest.skip("the copy was never caught while it ran")
