"""Chunk audio files of cadence_runner (request key chunk_audio_dir): each
synthesis chunk's audio in a file of its own as soon as it is synthesised, and
in a serve session a chunk event right after it. The files are read back with
torchaudio and compared with the output WAV, as the product would play them."""

import json
import time
from pathlib import Path

import pytest
import torchaudio

from runner_jobs import CadenceJob
from serve_kits import ServeSession, job_line, make_kit

# Four sentences of 50 to 54 characters: the stand-in cuts at each full stop
# and each stays a synthesis chunk of its own.
TEXT = ("The quick brown fox jumps over the lazy dog today. "
        "A second sentence follows, a little shorter than that. "
        "Rain fell on the quiet town for most of the night. "
        "Then the morning came, bright and clear and very cold.")
OUTPUT_FILES = ["reference_prompt.wav", "report.json", "voice.wav", "voice_lip16k.wav"]
TIMED_MEMBERS = ("chunk_timings", "timings", "elapsed_seconds")


@pytest.fixture
def job(tmp_path):
    job = CadenceJob(tmp_path)
    # Chunks of different lengths (two 0.1 s items each, spoken by espeak-ng at
    # each chunk's own length) at a sample rate other than the default.
    job.config.update({"sample_rate": 22050, "items_per_chunk": 2, "speech": "espeak"})
    job.request["text"] = TEXT
    job.request["chunk_audio_dir"] = str(tmp_path / "chunks" / "deep")
    return job


def chunk_dir(job):
    return Path(job.request["chunk_audio_dir"])


def chunk_names(count):
    return [f"chunk_{index:04d}.wav" for index in range(1, count + 1)]


def without_timings(report):
    return {key: value for key, value in report.items() if key not in TIMED_MEMBERS}


def assert_chunks_tile_the_output(job):
    """The chunk files, in order, are the output WAV cut at the chunk
    boundaries: same rate and sample format, frames summing to the output's.
    Returns each chunk's (first frame, frames) in the output."""
    report = job.report()
    count = report["chunk_count"]
    assert count >= 3
    assert sorted(p.name for p in chunk_dir(job).glob("chunk_*")) == chunk_names(count)
    output, rate = torchaudio.load(job.request["output_wav_path"])
    output_info = torchaudio.info(job.request["output_wav_path"])
    places, start = [], 0
    for name in chunk_names(count):
        path = str(chunk_dir(job) / name)
        audio, chunk_rate = torchaudio.load(path)
        info = torchaudio.info(path)
        assert (chunk_rate, info.encoding, info.bits_per_sample, info.num_channels) == (
            rate, output_info.encoding, output_info.bits_per_sample, output_info.num_channels)
        frames = audio.shape[1]
        assert frames > 0
        assert audio.equal(output[:, start:start + frames]), name
        places.append((start, frames))
        start += frames
    assert start == output.shape[1] == report["outputs"][0]["samples"]
    assert len({frames for _, frames in places}) > 1, "chunks of one length prove less"
    return places


def test_program_writes_each_chunk_as_a_slice_of_the_output(job):
    result = job.run_program()
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert_chunks_tile_the_output(job)
    assert sorted(p.name for p in job.out_dir.iterdir()) == OUTPUT_FILES


def test_existing_chunk_files_are_replaced_whole(job, run_in_process):
    folder = chunk_dir(job)
    folder.mkdir(parents=True)
    (folder / "chunk_0001.wav").write_bytes(b"old " * 100000)
    (folder / "keep.txt").write_text("not ours")
    result = run_in_process(job)
    assert result.returncode == 0, result.stderr
    assert_chunks_tile_the_output(job)
    assert (folder / "keep.txt").read_text() == "not ours"
    assert not [p for p in folder.iterdir() if p.name not in
                chunk_names(job.report()["chunk_count"]) + ["keep.txt"]]


def test_a_chunk_without_audio_gets_an_empty_file(job, run_in_process):
    job.config["items_per_chunk"] = 0
    result = run_in_process(job)
    assert (result.returncode, result.stderr) == (1, "CosyVoice3 runner failed: No audio generated\n")
    names = sorted(p.name for p in chunk_dir(job).iterdir())
    assert len(names) >= 3 and names == chunk_names(len(names))
    for name in names:
        info = torchaudio.info(str(chunk_dir(job) / name))
        assert (info.sample_rate, info.num_frames) == (22050, 0)


@pytest.mark.parametrize("value", ["missing", None, "", False, 0, [], {}])
def test_absent_or_empty_key_writes_no_chunks_and_leaves_the_report_as_it_was(job, run_in_process,
                                                                           value):
    with_chunks = json.loads(json.dumps(job.request))
    if value == "missing":
        del job.request["chunk_audio_dir"]
    else:
        job.request["chunk_audio_dir"] = value
    result = run_in_process(job)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert not (job.root / "chunks").exists()
    assert sorted(p.name for p in job.out_dir.iterdir()) == OUTPUT_FILES
    plain = job.report()
    # A job with chunk files reports exactly what a job without them does.
    job.request = with_chunks
    assert run_in_process(job).returncode == 0
    assert without_timings(job.report()) == without_timings(plain)
    assert list(job.report()) == list(plain)
    assert "chunk_audio_dir" not in job.report_path.read_text(encoding="utf-8")


@pytest.mark.parametrize("value, message", [
    (5, "expected str, bytes or os.PathLike object, not int"),
    (True, "expected str, bytes or os.PathLike object, not bool"),
    (["chunks"], "expected str, bytes or os.PathLike object, not list"),
    ({"dir": "chunks"}, "expected str, bytes or os.PathLike object, not dict"),
    ("chunks\u0000", "embedded null byte"),
])
def test_bad_values_fail_before_the_work(job, run_in_process, value, message):
    job.request["chunk_audio_dir"] = value
    result = run_in_process(job)
    assert (result.returncode, result.stderr) == (1, f"CosyVoice3 runner failed: {message}\n")
    assert not job.calls("AutoModel")
    assert not job.out_dir.exists() or not job.report_path.exists()


def test_a_file_as_chunk_dir_fails_before_the_work(job, run_in_process):
    folder = chunk_dir(job)
    folder.parent.mkdir(parents=True)
    folder.write_bytes(b"a file")
    result = run_in_process(job)
    assert (result.returncode, result.stderr) == (
        1, f"CosyVoice3 runner failed: [Errno 20] Not a directory: {str(folder)!r}\n")
    assert not job.calls("AutoModel")
    assert folder.read_bytes() == b"a file"


def reference_named_as_chunk(job):
    """The recording is chunk_0001.wav in the chunk folder."""
    moved = chunk_dir(job) / "chunk_0001.wav"
    moved.parent.mkdir(parents=True)
    job.reference.rename(moved)
    job.reference = moved
    job.request["reference_audio_path"] = str(moved)
    return "reference_audio_path", str(moved)


def reference_linked_as_chunk(job):
    """chunk_0002.wav in the chunk folder is a link to the recording."""
    link = chunk_dir(job) / "chunk_0002.wav"
    link.parent.mkdir(parents=True)
    link.symlink_to(job.reference)
    return "reference_audio_path", str(link)


def output_named_as(key, index):
    def arrange(job):
        path = chunk_dir(job) / f"chunk_{index:04d}.wav"
        job.request[key] = str(path)
        return key, str(path)
    arrange.__name__ = f"{key}_as_chunk_{index}"
    return arrange


def prepared_reference_as_chunk(job):
    """The output WAV's folder is the chunk folder and the last chunk file
    is named like the prepared reference's link."""
    job.request["output_wav_path"] = str(chunk_dir(job) / "voice.wav")
    link = chunk_dir(job) / "chunk_0003.wav"
    link.parent.mkdir(parents=True)
    link.symlink_to("reference_prompt.wav")
    return "prepared_reference_audio_path", str(link)


def folder_is_an_output(job):
    job.request["chunk_audio_dir"] = job.request["output_wav_path"]
    return "output_wav_path", job.request["output_wav_path"]


@pytest.mark.parametrize("arrange", [
    reference_named_as_chunk,
    reference_linked_as_chunk,
    output_named_as("output_wav_path", 1),
    output_named_as("output_lip16k_wav_path", 2),
    output_named_as("report_path", 3),
    output_named_as("subtitle_srt_path", 1),
    prepared_reference_as_chunk,
], ids=lambda arrange: arrange.__name__)
def test_chunk_files_never_replace_the_recording_or_another_output(job, run_in_process,
                                                                   arrange):
    key, path = arrange(job)
    reference = job.reference.read_bytes()
    result = run_in_process(job)
    assert (result.returncode, result.stderr) == (
        1, f"CosyVoice3 runner failed: chunk_audio_dir names the same file as {key}: {path!r}\n")
    assert job.reference.read_bytes() == reference
    assert not job.calls("inference_zero_shot")
    assert not job.report_path.exists()
    # No chunk file was written (the folder may not even exist).
    assert [p for p in chunk_dir(job).glob("chunk_*")
            if not p.is_symlink() and p != job.reference] == []


def test_chunk_dir_naming_an_output_fails_before_the_work(job, run_in_process):
    key, path = folder_is_an_output(job)
    result = run_in_process(job)
    assert (result.returncode, result.stderr) == (
        1, f"CosyVoice3 runner failed: chunk_audio_dir names the same file as {key}: {path!r}\n")
    assert not job.calls("AutoModel")
    assert not Path(path).exists()


def test_worker_run_synthesis_writes_the_chunk_files(job, cadence_module, fresh_imports):
    job.write()
    progress = []
    cadence_module.run_synthesis(job.request, time.time(),
                                 progress_callback=lambda *args: progress.append(args[0]))
    assert_chunks_tile_the_output(job)
    # The worker's progress steps are those of a job without chunk files.
    count = job.report()["chunk_count"]
    assert progress[-count - 2:-2] == sorted(progress[-count - 2:-2])
    assert progress[-2:] == [66, 68]


def test_serve_reports_each_chunk_between_its_progress_steps(tmp_path):
    kit = make_kit("cadence_runner", tmp_path)
    kit.configure("a", sample_rate=22050, items_per_chunk=2, speech="espeak")
    with_chunks = kit.request("a", "first")
    with_chunks.update(text=TEXT, chunk_audio_dir=str(tmp_path / "chunks"))
    plain = kit.request("a", "second")
    session = ServeSession(kit)
    try:
        session.send(job_line("first", with_chunks))
        events = session.until_end_of("first")
        session.send(job_line("second", plain))
        second = session.until_end_of("second")
        assert session.finish()[0] == 0, session.stderr()
    finally:
        session.close()
    assert events[-1]["event"] == "done", events[-1]
    assert not [e for e in second if e["event"] == "chunk"]
    job = kit.jobs["a"]
    job.request = with_chunks
    places = assert_chunks_tile_the_output(job)
    count = len(places)
    # Each chunk's event comes right after its inference progress step and
    # before the next one; none after the saving steps.
    kinds = [e["event"] if e["event"] != "progress" else e["progress"] for e in events]
    chunk_steps = [e["progress"] for e in events
                   if e["event"] == "progress" and "inference chunk" in e["message"]]
    expected = []
    for step in chunk_steps:
        expected += [step, "chunk"]
    start = kinds.index(chunk_steps[0])
    assert kinds[start:] == expected + [66, 68, "done"]
    chunks = [e for e in events if e["event"] == "chunk"]
    assert [e["index"] for e in chunks] == list(range(1, count + 1))
    for event, (first, frames), name in zip(chunks, places, chunk_names(count)):
        assert event == {"id": "first", "event": "chunk", "index": event["index"],
                         "count": count, "path": str(tmp_path / "chunks" / name),
                         "start_seconds": round(first / 22050, 3),
                         "duration_seconds": round(frames / 22050, 3)}
    assert chunks[0]["start_seconds"] == 0.0
