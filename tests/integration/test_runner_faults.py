"""Both synthesis runners against hostile surroundings: outputs that name the
user's recording, special files at output paths."""

import os
import threading

import pytest

from conftest import CadenceJob, ParlanceJob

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


def temporaries(job):
    return sorted(p.name for p in job.root.rglob("*.tmp"))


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
    assert temporaries(job) == []
