"""Cancel lines in `--serve` sessions of the three runners, driven as the
product's worker drives them: a subprocess with pipes, lines written while a
job runs, events read as they come."""

import json
import os
import time
from pathlib import Path

import pytest

from serve_kits import RUNNERS, ServeSession, inference_call, job_line, make_kit
from test_chunk_audio_files import TEXT
from test_cadence_runner_program import fake_ffmpeg

SYNTHESIS = RUNNERS[:2]
NO_SUCH_JOB = "no job with this id is running or waiting"


@pytest.fixture(params=RUNNERS)
def kit(request, tmp_path):
    return make_kit(request.param, tmp_path)


def runner_of(kit):
    return next(name for name in RUNNERS if name in " ".join(kit.command))


def cancel_line(job_id):
    return json.dumps({"cancel": job_id}) + "\n"


def wait_until(condition, session, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert session.process.poll() is None, session.stderr()
        assert time.monotonic() < deadline, session.stderr()
        time.sleep(0.01)


def inference_calls(kit):
    return len(kit.calls("a", inference_call(kit)))


def events_of(events, job_id):
    return [e["event"] for e in events if e["id"] == job_id]


def temporaries(root):
    return sorted(str(p) for p in Path(root).rglob("*.tmp"))


def until_answer(session, job_id):
    """Events up to and including the job's done, failed or cancelled event."""
    events = []
    while True:
        events.append(session.event())
        if events[-1]["id"] == job_id and events[-1]["event"] in ("done", "failed", "cancelled"):
            return events


def finished_cleanly(session):
    status, rest = session.finish()
    assert (status, rest) == (0, b""), session.stderr()


def test_a_waiting_job_is_cancelled_and_never_starts(kit):
    kit.configure("a", sleep_seconds=1)
    session = ServeSession(kit)
    try:
        session.send(job_line("running", kit.request("a", "running")) +
                     job_line("waiting", kit.request("a", "waiting")))
        wait_until(lambda: inference_calls(kit) == 1, session)
        session.send(cancel_line("waiting"))
        events = until_answer(session, "running")
        finished_cleanly(session)
    finally:
        session.close()
    assert events_of(events, "waiting") == ["cancelled"]
    assert [e for e in events if e["id"] == "waiting"] == [{"id": "waiting", "event": "cancelled"}]
    assert events[-1]["event"] == "done"
    assert inference_calls(kit) == 1
    assert not (kit.root / "out" / "waiting").exists()


def test_the_running_job_stops_before_its_report_and_the_next_job_reuses_the_model(kit):
    out = kit.root / "out" / "running"
    kit.configure("a", sleep_seconds=1)
    session = ServeSession(kit)
    try:
        session.send(job_line("running", kit.request("a", "running")))
        wait_until(lambda: inference_calls(kit) == 1, session)
        session.send(cancel_line("running"))
        events = until_answer(session, "running")
        kit.configure("a", sleep_seconds=0)
        session.send(job_line("next", kit.request("a", "next")))
        after = until_answer(session, "next")
        finished_cleanly(session)
    finally:
        session.close()
    # Its progress events, then one cancelled event: no done, no failed.
    assert set(events_of(events, "running")[:-1]) <= {"progress"}
    assert events[-1] == {"id": "running", "event": "cancelled"}
    assert not (out / "report.json").exists()
    assert temporaries(kit.root) == []
    assert after[-1]["event"] == "done", after[-1]
    assert kit.loads("a") == 1
    if runner_of(kit) in SYNTHESIS:
        report = json.loads((kit.root / "out" / "next" / "report.json").read_text("utf-8"))
        assert report["runtime_reused"] is True


def test_a_cancel_during_the_model_load_keeps_the_loaded_model(kit):
    kit.configure("a", load_seconds=1)
    session = ServeSession(kit)
    try:
        session.send(job_line("loading", kit.request("a", "loading")))
        wait_until(lambda: kit.loads("a") == 1, session)
        session.send(cancel_line("loading"))
        events = until_answer(session, "loading")
        session.send(job_line("next", kit.request("a", "next")))
        after = until_answer(session, "next")
        finished_cleanly(session)
    finally:
        session.close()
    assert events[-1] == {"id": "loading", "event": "cancelled"}
    # The load ran to its end, nothing after it: the job stopped at once.
    assert inference_calls(kit) == 1
    assert not (kit.root / "out" / "loading" / "report.json").exists()
    assert after[-1]["event"] == "done", after[-1]
    assert kit.loads("a") == 1


def test_a_cancel_for_no_running_or_waiting_job_is_refused_and_the_session_goes_on(kit):
    session = ServeSession(kit)
    try:
        session.send(cancel_line("ghost"))
        ghost = session.event()
        session.send(job_line(1, kit.request("a", "one")))
        one = until_answer(session, 1)
        # A job that has ended is neither running nor waiting.
        session.send(cancel_line(1))
        ended = session.event()
        session.send(json.dumps({"cancel": 1, "request": {}}) + "\n" +
                     json.dumps({"id": 2, "cancel": 1, "request_path": "x.json"}) + "\n")
        both = [session.event(), session.event()]
        session.send(job_line(3, kit.request("a", "three")))
        three = until_answer(session, 3)
        finished_cleanly(session)
    finally:
        session.close()
    assert ghost == {"id": "ghost", "event": "failed", "status": 2, "message": NO_SUCH_JOB}
    assert ended == {"id": 1, "event": "failed", "status": 2, "message": NO_SUCH_JOB}
    assert one[-1]["event"] == three[-1]["event"] == "done"
    assert [(e["id"], e["event"], e["status"]) for e in both] == [(None, "failed", 2),
                                                                  (2, "failed", 2)]
    assert all(e["message"].startswith("a line cannot both cancel a job and ask for one")
               for e in both)


def test_ids_are_compared_as_json_values(tmp_path):
    kit = make_kit("cadence_runner", tmp_path)
    kit.configure("a", sleep_seconds=1)
    session = ServeSession(kit)
    try:
        session.send(job_line({"a": 1, "b": [1, "x"]}, kit.request("a", "running")) +
                     job_line(2, kit.request("a", "two")) +
                     job_line(True, kit.request("a", "true")) +
                     job_line("2", kit.request("a", "text")))
        wait_until(lambda: inference_calls(kit) == 1, session)
        # The same object with its members in another order; the number 2.0
        # is the number 2, never the text "2"; the number 1 is not true.
        session.send('{"cancel": 2.0}\n{"cancel": 1}\n{"cancel": {"b": [1, "x"], "a": 1}}\n')
        events = until_answer(session, {"a": 1, "b": [1, "x"]})
        kit.configure("a", sleep_seconds=0)
        text = until_answer(session, "2")
        finished_cleanly(session)
    finally:
        session.close()
    assert events_of(events + text, 2) == ["cancelled"]
    assert {"id": 1, "event": "failed", "status": 2, "message": NO_SUCH_JOB} in events
    assert events_of(text, True)[-1] == "done"
    assert events[-1] == {"id": {"a": 1, "b": [1, "x"]}, "event": "cancelled"}
    assert text[-1]["event"] == "done"


def test_cadence_stops_between_chunks_and_leaves_earlier_outputs_as_they_were(tmp_path):
    kit = make_kit("cadence_runner", tmp_path)
    kit.configure("a", sleep_seconds=0.5)
    request = kit.request("a", "chunked")
    chunks = tmp_path / "chunks"
    request.update(text=TEXT, chunk_audio_dir=str(chunks))
    # What an earlier job left: every output of this one, each chunk file too.
    earlier = {Path(request[key]): f"earlier {key}".encode()
               for key in ("output_wav_path", "output_lip16k_wav_path", "report_path")}
    earlier.update({chunks / f"chunk_{n:04d}.wav": f"earlier chunk {n}".encode()
                    for n in range(1, 5)})
    for path, data in earlier.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    session = ServeSession(kit)
    try:
        session.send(job_line("chunked", request))
        first = []
        while not first or first[-1]["event"] != "chunk":
            first.append(session.event())
        session.send(cancel_line("chunked"))
        rest = until_answer(session, "chunked")
        finished_cleanly(session)
    finally:
        session.close()
    events = first + rest
    assert [e["index"] for e in events if e["event"] == "chunk"] == [1]
    assert events[-1] == {"id": "chunked", "event": "cancelled"}
    assert [e for e in events if e["event"] in ("done", "failed")] == []
    # The chunk being spoken when the cancel came (if the next one had begun)
    # is finished by the toolkit but never written; no later chunk starts.
    assert inference_calls(kit) in (1, 2)
    assert (chunks / "chunk_0001.wav").read_bytes() != earlier[chunks / "chunk_0001.wav"]
    for path, data in earlier.items():
        if path.name != "chunk_0001.wav":
            assert path.read_bytes() == data, path
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("runner", SYNTHESIS)
def test_a_cancel_during_ffmpeg_stops_it_as_ctrl_c_does(runner, tmp_path):
    kit = make_kit(runner, tmp_path)
    request = kit.request("a", "copy")
    started = tmp_path / "ffmpeg.pid"
    # Copies the reference (CosyVoice3's reference step), then begins the
    # lip-sync copy and hangs, as a long ffmpeg run would.
    output = request["output_wav_path"]
    request["ffmpeg_exe"] = str(fake_ffmpeg(
        tmp_path, 'for last; do :; done\n'
                  f'[ "$5" = "{output}" ] || {{ cp "$5" "$last"; exit 0; }}\n'
                  'echo partial > "$last"\n'
                  f'echo $$ > "{started}.part" && mv "{started}.part" "{started}"\n'
                  'exec sleep 30\n'))
    lip_sync = Path(request["output_lip16k_wav_path"])
    lip_sync.parent.mkdir(parents=True)
    lip_sync.write_bytes(b"earlier lip-sync copy")
    session = ServeSession(kit)
    try:
        session.send(job_line("copy", request))
        wait_until(started.exists, session)
        session.send(cancel_line("copy"))
        events = until_answer(session, "copy")
        session.send(job_line("next", kit.request("a", "next")))
        after = until_answer(session, "next")
        finished_cleanly(session)
    finally:
        session.close()
    assert events[-1] == {"id": "copy", "event": "cancelled"}
    with pytest.raises(ProcessLookupError):
        os.kill(int(started.read_text()), 0)  # stopped and reaped
    assert lip_sync.read_bytes() == b"earlier lip-sync copy"
    assert not Path(request["report_path"]).exists()
    assert temporaries(tmp_path) == []
    assert after[-1]["event"] == "done"
    assert kit.loads("a") == 1


def test_end_of_input_lets_the_running_and_waiting_jobs_finish(kit):
    kit.configure("a", sleep_seconds=0.5)
    session = ServeSession(kit)
    try:
        session.send(job_line(1, kit.request("a", "one")) + job_line(2, kit.request("a", "two")))
        wait_until(lambda: inference_calls(kit) == 1, session)
        status, rest = session.finish()
    finally:
        session.close()
    events = [json.loads(line) for line in rest.decode("utf-8").splitlines()]
    assert status == 0, session.stderr()
    assert [(e["id"], e["event"]) for e in events if e["event"] != "progress"] == [(1, "done"),
                                                                                   (2, "done")]
