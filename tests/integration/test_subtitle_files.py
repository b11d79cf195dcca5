"""Subtitle files written by `python3 -m scribe_runner` and build/bin/cadence_runner,
read back by the real ffmpeg (`ffmpeg -i out.srt -f webvtt -`) as a player would."""

import re
import subprocess
import time

import pytest

from runner_jobs import SCRIBE_REPORT, CadenceJob, ScribeJob

CUE_TIMES = re.compile(r"^(?:(\d+):)?(\d\d):(\d\d)\.(\d\d\d) --> (?:(\d+):)?(\d\d):(\d\d)\.(\d\d\d)")


def seconds(hours, minutes, secs, millis):
    return int(hours or 0) * 3600 + int(minutes) * 60 + int(secs) + int(millis) / 1000


def read_back(path):
    """Every cue ffmpeg parses from the file at `path`: (start, end, text) with
    the cue's lines joined by a line break."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "webvtt",
                             "-"], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    lines = result.stdout.decode("utf-8").splitlines()
    assert lines[0] == "WEBVTT"
    cues, index = [], 1
    while index < len(lines):
        match = CUE_TIMES.match(lines[index])
        index += 1
        if not match:
            continue
        text = []
        while index < len(lines) and lines[index]:
            text.append(lines[index])
            index += 1
        groups = match.groups()
        cues.append((seconds(*groups[:4]), seconds(*groups[4:]), "\n".join(text)))
    return cues


def timestamps(text, step_ms=100, spoken_ms=80):
    """One [start, end] pair per character FunASR times (punctuation has none)."""
    spoken = [c for c in text if c not in "，。！？、 "]
    return [[k * step_ms, k * step_ms + spoken_ms] for k in range(len(spoken))]


NUMBERS50 = "一二三四五六七八九十" * 5
WHOLE_TEXT = "你好，世界。" + NUMBERS50 + "。"
LONG_SENTENCE = ("This sentence is long enough that it needs three lines on screen, "
                 "so it becomes two cues.")


@pytest.fixture
def scribe(tmp_path):
    job = ScribeJob(tmp_path)
    job.request["subtitle_srt_path"] = str(tmp_path / "subtitles" / "deep" / "out.srt")
    job.request["subtitle_vtt_path"] = str(tmp_path / "subtitles" / "out.vtt")
    return job


@pytest.mark.parametrize("generate_result, cues", [
    # The stand-in's own result: two Chinese sentences.
    (None, [(0.38, 1.3, "你好，世界。"), (1.58, 2.98, "今天天气很好。")]),
    # A whole-text segment: cut at sentence marks and after 42 characters,
    # each cue from its first word's start to its last word's end.
    ([{"text": WHOLE_TEXT, "timestamp": timestamps(WHOLE_TEXT)}],
     [(0.0, 0.38, "你好，世界。"), (0.4, 4.58, NUMBERS50[:42]), (4.6, 5.38, NUMBERS50[42:] + "。")]),
    # Sentences of several lines: wrapped at 42, a third line starts a new cue
    # that takes its share of the time.
    ([{"text": "x", "sentence_info": [
        {"text": "Hello there.", "start": 0, "end": 900},
        {"text": LONG_SENTENCE, "start": 1000, "end": 9700}]}],
     [(0.0, 0.9, "Hello there."),
      (1.0, 7.4, "This sentence is long enough that it needs\nthree lines on screen,"),
      (7.4, 9.7, "so it becomes two cues.")]),
])
def test_scribe_writes_both_formats_that_ffmpeg_reads_back(scribe, generate_result, cues):
    if generate_result is not None:
        scribe.config["generate_result"] = generate_result
    result = scribe.run()
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    for key in ("subtitle_srt_path", "subtitle_vtt_path"):
        got = [(round(start, 3), round(end, 3), text)
               for start, end, text in read_back(scribe.request[key])]
        assert got == cues, key
    if generate_result is None:
        # The report is not touched by the subtitle keys.
        assert scribe.report_path.read_bytes() == SCRIBE_REPORT.encode("utf-8")


@pytest.mark.parametrize("value", [None, "", False, 0, [], {}])
def test_scribe_ignores_absent_or_empty_subtitle_keys(tmp_path, value):
    job = ScribeJob(tmp_path)
    if value is not None:
        job.request["subtitle_srt_path"] = value
        job.request["subtitle_vtt_path"] = value
    before = sorted(p.name for p in tmp_path.iterdir())
    result = job.run()
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert job.report_path.read_bytes() == SCRIBE_REPORT.encode("utf-8")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(before + ["reports", "request.json"])


@pytest.mark.parametrize("key", ["subtitle_srt_path", "subtitle_vtt_path"])
@pytest.mark.parametrize("value, message", [
    (5, "expected str, bytes or os.PathLike object, not int"),
    (["a.srt"], "expected str, bytes or os.PathLike object, not list"),
    (True, "expected str, bytes or os.PathLike object, not bool"),
    ("out\u0000.srt", "embedded null byte"),
])
def test_scribe_bad_subtitle_values_fail_before_the_work(scribe, key, value, message):
    scribe.request[key] = value
    result = scribe.run()
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"FunASR failed: {message}\n")
    assert not scribe.report_path.exists()
    assert not (scribe.base / "subtitles").exists()
    assert not (scribe.base / "paraformer" / "calls.jsonl").exists()


@pytest.mark.parametrize("key, same_as, message", [
    ("subtitle_srt_path", "audio_path", "subtitle_srt_path names the same file as audio_path"),
    ("subtitle_vtt_path", "subtitle_srt_path",
     "subtitle_vtt_path names the same file as subtitle_srt_path"),
    ("subtitle_vtt_path", "report_path", "subtitle_vtt_path names the same file as report_path"),
])
def test_scribe_subtitles_never_overwrite_another_file_of_the_job(scribe, key, same_as, message):
    scribe.request[key] = scribe.request[same_as]
    audio = scribe.audio.read_bytes()
    result = scribe.run()
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"FunASR failed: {message}: {scribe.request[key]!r}\n"
    assert scribe.audio.read_bytes() == audio
    assert not scribe.report_path.exists()
    assert not (scribe.base / "paraformer" / "calls.jsonl").exists()


def test_scribe_subtitle_path_naming_a_folder_fails_before_the_work(scribe):
    folder = scribe.base / "subtitles" / "out.vtt"
    folder.mkdir(parents=True)
    result = scribe.run()
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"FunASR failed: [Errno 21] Is a directory: {str(folder)!r}\n"
    assert not (scribe.base / "paraformer" / "calls.jsonl").exists()


def test_scribe_failed_job_writes_no_subtitles(scribe):
    scribe.audio.unlink()
    result = scribe.run()
    assert result.returncode == 1 and result.stderr.startswith("FunASR failed: Audio file is missing")
    assert not (scribe.base / "subtitles").exists()


def test_scribe_subtitle_that_cannot_be_written_leaves_no_report(scribe):
    (scribe.base / "subtitles").write_text("a file where the folder should be")
    result = scribe.run()
    assert result.returncode == 1
    assert "FunASR failed" not in result.stderr and "subtitles" in result.stderr
    assert not scribe.report_path.exists()


CHINESE_TEXT = ("今天天气很好，我们一起去公园散步吧，然后去图书馆看书。下午我们再回家休息一下，"
                "晚上一起吃饭。最后我们聊聊今天发生的有趣事情，然后早点睡觉，明天还要早起上班呢。")
OUTPUT_FILES = ["reference_prompt.wav", "report.json", "voice.wav", "voice_lip16k.wav"]


@pytest.fixture
def cadence(tmp_path):
    job = CadenceJob(tmp_path)
    job.request["subtitle_srt_path"] = str(tmp_path / "subtitles" / "voice.srt")
    return job


def wav_seconds(job):
    """The length of the job's output WAV, as its report gives it from the file."""
    output, = job.report()["outputs"]
    return round(output["samples"] / output["sample_rate"], 3)


def test_cadence_cues_follow_each_chunks_audio(cadence):
    # Two items of 0.3 s per chunk: every chunk lasts 0.6 s of the WAV.
    cadence.config.update({"sample_rate": 22050, "seconds_per_item": 0.3, "items_per_chunk": 2})
    cadence.request["text"] = CHINESE_TEXT
    result = cadence.run_program()
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    chunks = cadence.report()["synthesis_chunks"]
    assert len(chunks) >= 2
    cues = read_back(cadence.request["subtitle_srt_path"])
    assert [(round(start, 3), round(end, 3)) for start, end, _ in cues] == [
        (round(0.6 * k, 3), round(0.6 * (k + 1), 3)) for k in range(len(chunks))]
    assert cues[-1][1] == wav_seconds(cadence)
    for (_, _, text), chunk in zip(cues, chunks):
        assert all(len(line) <= 42 for line in text.split("\n"))
        assert text.replace("\n", "") == chunk


def test_cadence_cues_of_spoken_chunks_of_different_lengths(cadence):
    cadence.config["speech"] = "espeak"
    cadence.request["text"] = ("Hello there, this is the first sentence of the test. "
                               "And here is another one; it is a little longer than the first.")
    result = cadence.run_program()
    assert result.returncode == 0, result.stderr
    chunks = cadence.report()["synthesis_chunks"]
    cues = read_back(cadence.request["subtitle_srt_path"])
    assert [text.replace("\n", " ") for _, _, text in cues] == chunks
    assert cues[0][0] == 0.0
    assert all(start < end for start, end, _ in cues)
    assert all(cues[k][1] == cues[k + 1][0] for k in range(len(cues) - 1))
    assert len({round(end - start, 3) for start, end, _ in cues}) == len(cues)
    assert cues[-1][1] == wav_seconds(cadence)


@pytest.mark.parametrize("value", [None, "", False, 0])
def test_cadence_ignores_absent_or_empty_subtitle_key(cadence, value):
    if value is None:
        del cadence.request["subtitle_srt_path"]
    else:
        cadence.request["subtitle_srt_path"] = value
    result = cadence.run_program()
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert sorted(p.name for p in cadence.out_dir.iterdir()) == OUTPUT_FILES
    assert not (cadence.root / "subtitles").exists()


@pytest.mark.parametrize("value, message", [
    (5, "expected str, bytes or os.PathLike object, not int"),
    ({"path": "a.srt"}, "expected str, bytes or os.PathLike object, not dict"),
    ("out\u0000.srt", "embedded null byte"),
    (None, "subtitle_srt_path names the same file as reference_audio_path: '{reference}'"),
])
def test_cadence_bad_subtitle_values_fail_before_the_work(cadence, value, message):
    reference_path = cadence.request["reference_audio_path"]
    message = message.format(reference=reference_path)
    cadence.request["subtitle_srt_path"] = reference_path if value is None else value
    reference = cadence.reference.read_bytes()
    result = cadence.run_program()
    assert (result.returncode, result.stderr) == (1, f"CosyVoice3 runner failed: {message}\n")
    assert not cadence.report_path.exists()
    assert not cadence.calls("AutoModel")
    assert cadence.reference.read_bytes() == reference


@pytest.mark.parametrize("same_as", ["report_path", "output_wav_path", "output_lip16k_wav_path"])
def test_cadence_subtitles_never_overwrite_another_output(cadence, same_as):
    cadence.request["subtitle_srt_path"] = cadence.request[same_as]
    result = cadence.run_program()
    expected = (f"CosyVoice3 runner failed: subtitle_srt_path names the same file as {same_as}: "
                f"{cadence.request[same_as]!r}\n")
    assert (result.returncode, result.stderr) == (1, expected)
    assert not cadence.report_path.exists()
    assert not cadence.calls("AutoModel")


def test_cadence_failed_job_writes_no_subtitles(cadence):
    cadence.config["raise_at_inference"] = "stand-in failure"
    result = cadence.run_program()
    assert result.returncode == 1
    assert not (cadence.root / "subtitles").exists()


def test_worker_run_synthesis_writes_subtitles(cadence, cadence_module, fresh_imports):
    cadence.write()
    cadence_module.run_synthesis(cadence.request, time.time())
    cue, = read_back(cadence.request["subtitle_srt_path"])
    assert cue[2] == cadence.report()["synthesis_chunks"][0]
    assert cue[1] == wav_seconds(cadence)
