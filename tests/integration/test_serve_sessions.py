"""`--serve` sessions of cadence_runner, parlance_runner and python3 -m
scribe_runner as a caller that is not Python drives them: job lines on
standard input, event lines on standard output, models kept per key."""

import json
import shutil
import signal
import subprocess
import time

import pytest

from python_oracle import request_read_error
from serve_kits import (FAILURE_PREFIX, RUNNERS, ServeSession, inference_call, job_line, make_kit,
                        run_session)

SYNTHESIS = RUNNERS[:2]


@pytest.fixture(params=RUNNERS)
def kit(request, tmp_path):
    return make_kit(request.param, tmp_path)


def runner_of(kit):
    return next(name for name in RUNNERS if name in " ".join(kit.command))


def ends(events):
    """(id, event, status or report path) of each done and failed event."""
    return [(e["id"], e["event"], e.get("status", e.get("report_path")))
            for e in events if e["event"] != "progress"]


def test_a_session_keeps_one_model_per_key_and_reloads_on_a_key_change(kit):
    keys = ["a", "a", "b", "b", "a"]
    requests = [kit.request(key, f"job{n}") for n, key in enumerate(keys)]
    text = "".join(job_line(n, request) for n, request in enumerate(requests))
    status, events, stderr = run_session(kit, text)
    assert status == 0, stderr
    assert ends(events) == [(n, "done", r["report_path"]) for n, r in enumerate(requests)]
    assert (kit.loads("a"), kit.loads("b")) == (2, 1)
    for request in requests:
        report = json.loads(open(request["report_path"], encoding="utf-8").read())
        assert report[next(iter(report))] in ("CosyVoice", "IndexTTS1", "funasr")
    if runner_of(kit) in SYNTHESIS:
        reused = [json.loads(open(r["report_path"], encoding="utf-8").read())["runtime_reused"]
                  for r in requests]
        assert reused == [False, True, False, True, False]
        # Each job's progress events come before its end and carry the
        # callback's three fields; a reused model reports 35 instead of 33, 36.
        by_job = {n: [e for e in events if e["id"] == n and e["event"] == "progress"]
                  for n in range(len(keys))}
        assert all(set(e) == {"id", "event", "progress", "message", "log_message"}
                   for e in by_job[0])
        first, second = ([e["progress"] for e in by_job[n]] for n in (0, 1))
        assert {33, 36} <= set(first) and 35 not in first
        assert 35 in second and not {33, 36} & set(second)
        assert first == sorted(first) and second == sorted(second)


def test_end_of_input_without_jobs_or_final_line_break_ends_cleanly(kit):
    assert run_session(kit, "")[:2] == (0, [])
    request = kit.request("a", "last")
    status, events, stderr = run_session(kit, "\n" + job_line("last", request).rstrip("\n"))
    assert status == 0, stderr
    assert ends(events) == [("last", "done", request["report_path"])]


# (line, id of the refusal, start of its message)
REFUSED_LINES = [
    ("this is not JSON\n", None, "invalid JSON line: Expecting value"),
    ('{"id": 1, "request": \n', None, "invalid JSON line: "),
    ('["id", 1]\n', None, "a job line must be a JSON object"),
    ('{"request": {}}\n', None, 'a job line needs an "id"'),
    ('{"id": "x"}\n', "x", "a job line needs exactly one of"),
    ('{"id": "x", "request": "text"}\n', "x", '"request" must be a JSON object'),
    ('{"id": "你好", "request_path": 3}\n', "你好", '"request_path" must be'),
]


def test_malformed_lines_in_the_middle_get_status_2_and_the_session_goes_on(kit):
    before, after = kit.request("a", "before"), kit.request("a", "after")
    text = job_line("before", before) + "".join(line for line, _, _ in REFUSED_LINES)
    status, events, stderr = run_session(kit, text + job_line("after", after))
    assert status == 0, stderr
    assert ends(events) == ([("before", "done", before["report_path"])] +
                            [(refused_id, "failed", 2) for _, refused_id, _ in REFUSED_LINES] +
                            [("after", "done", after["report_path"])])
    refusals = [e for e in events if e["event"] == "failed"]
    for (line, _, message), refusal in zip(REFUSED_LINES, refusals):
        assert refusal["message"].startswith(message), (line, refusal)
    assert kit.loads("a") == 1


def failing_requests(kit, tmp_path):
    """(what fails, the request line's parts, the message of its failed event)."""
    missing = kit.request("a", "missing")
    missing_key = "model_dir" if "model_dir" in missing else "model_path"
    del missing[missing_key]
    not_object = tmp_path / "list.json"
    not_object.write_text("[1]", encoding="utf-8")
    not_utf8 = tmp_path / "latin1.json"
    not_utf8.write_bytes(b"\xff{}")
    prefix = FAILURE_PREFIX[runner_of(kit)]
    cases = [
        ("missing key", {"request": missing}, prefix + repr(missing_key)),
        ("missing request file", {"request_path": tmp_path / "nowhere.json"},
         "FileNotFoundError: "),
        ("request file not UTF-8", {"request_path": not_utf8},
         request_read_error(not_utf8.read_bytes())),
    ]
    if runner_of(kit) in SYNTHESIS:
        cases.append(("request file not an object", {"request_path": not_object},
                      "ValueError: Request JSON must be an object"))
    else:
        # The one-job program does not guard its report writing either.
        no_report = kit.request("a", "no report")
        del no_report["report_path"]
        cases.append(("no report path", {"request": no_report}, "KeyError: 'report_path'"))
    return cases


def test_a_failing_job_in_the_middle_is_reported_and_the_model_stays(kit, tmp_path):
    before, after = kit.request("a", "before"), kit.request("a", "after")
    cases = failing_requests(kit, tmp_path)
    text = job_line("before", before)
    for name, parts, _ in cases:
        text += job_line(name, **parts)
    text += job_line("after", after)
    status, events, stderr = run_session(kit, text)
    assert status == 0, stderr
    failed = {e["id"]: e for e in events if e["event"] == "failed"}
    for name, _, message in cases:
        assert failed[name]["status"] == 1
        assert failed[name]["message"].startswith(message), failed[name]
    assert ends(events)[-1] == ("after", "done", after["report_path"])
    assert kit.loads("a") == 1
    assert [e["id"] for e in events if e["event"] != "progress"] == (
        ["before"] + [name for name, _, _ in cases] + ["after"])


def test_a_model_that_fails_to_load_is_tried_again_by_the_next_job(kit):
    session = ServeSession(kit)
    try:
        kit.configure("a", raise_at_load="no GPU memory left")
        session.send(job_line(1, kit.request("a", "one")))
        failed = session.until_end_of(1)[-1]
        assert (failed["event"], failed["status"]) == ("failed", 1)
        assert failed["message"] == FAILURE_PREFIX[runner_of(kit)] + "no GPU memory left"
        kit.configure("a", raise_at_load=None)
        session.send(job_line(2, kit.request("a", "two")))
        assert session.until_end_of(2)[-1]["event"] == "done"
        assert session.finish()[0] == 0
    finally:
        session.close()
    assert kit.loads("a") == 2


def printed(text):
    """`text` as Python's standard error prints it: lone surrogates escaped."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def one_job_stderr(kit, request):
    """Standard error of the runner's one-job program run on `request`."""
    path = kit.root / "one-job.json"
    path.write_text(json.dumps(request, ensure_ascii=False), encoding="utf-8")
    result = subprocess.run(kit.command[:-1] + ["--request", str(path)], capture_output=True,
                            env=kit.env, cwd=kit.cwd, timeout=120)
    assert result.returncode == 1, result.stderr
    return result.stderr.decode("utf-8")


@pytest.mark.parametrize("message, shown", [
    ("first line\nsecond line\r", "first line\\nsecond line\\r"),
    ("a name's undecodable byte \udcff", "a name's undecodable byte \\udcff"),
    ("\ud800 lone \\ and \"quoted\" é", "\\ud800 lone \\ and \"quoted\" é"),
])
def test_a_failed_event_carries_the_one_job_failure_line(kit, message, shown):
    """Line breaks escaped, lone surrogates as Python's standard error prints
    them; the event's JSON then holds that text (json.dumps of it)."""
    assert printed(message.replace("\n", "\\n").replace("\r", "\\r")) == shown
    kit.configure("a", raise_at_load=message)
    request = kit.request("a", "failing")
    expected = FAILURE_PREFIX[runner_of(kit)] + shown
    assert one_job_stderr(kit, request).split("\n")[0] == expected
    status, events, stderr = run_session(kit, job_line("failing", request))
    assert status == 0, stderr
    assert [(e["event"], e["status"], e["message"]) for e in events
            if e["event"] != "progress"] == [("failed", 1, expected)]


def failing_after_load(kit, name):
    """A request of key "a" that fails once its model is loaded: the synthesis
    runners read `text` after the load, scribe_runner its report path after
    recognition. (request, message of its failed event)"""
    request = kit.request("a", name)
    if runner_of(kit) in SYNTHESIS:
        del request["text"]
        return request, FAILURE_PREFIX[runner_of(kit)] + "'text'"
    del request["report_path"]
    return request, "KeyError: 'report_path'"


def test_a_job_failing_after_its_model_loaded_leaves_no_model_behind(kit):
    # Models in reference cycles, as real ones are: dropping the last outside
    # reference does not free them, only a full garbage collection does.
    for key in ("a", "b"):
        kit.configure(key, count_live_models=True, reference_cycle=True)
    failing = [failing_after_load(kit, f"failing{n}") for n in range(2)]
    good = kit.request("a", "good")
    other_key = kit.request("b", "other key")
    text = (job_line(0, failing[0][0]) + job_line(1, failing[1][0]) + job_line(2, good) +
            job_line(3, other_key))
    status, events, stderr = run_session(kit, text)
    assert status == 0, stderr
    assert ends(events) == [(0, "failed", 1), (1, "failed", 1),
                            (2, "done", good["report_path"]),
                            (3, "done", other_key["report_path"])]
    assert [e["message"] for e in events if e["event"] == "failed"] == [
        message for _, message in failing]
    # A synthesis job that failed drops the model it loaded (the next job loads
    # again); the recognition model stays as the session's model. Either way
    # no model is alive but the one in use: at every load nothing else is left
    # (the count is taken before the new model exists) and at every inference
    # only the model doing it.
    loads = kit.calls("a", kit.load_call) + kit.calls("b", kit.load_call)
    assert [entry["live_models"] for entry in loads] == [0] * len(loads)
    inferences = kit.calls("a", inference_call(kit)) + kit.calls("b", inference_call(kit))
    assert [entry["live_models"] for entry in inferences] == [1] * len(inferences)
    assert kit.loads("a") == (3 if runner_of(kit) in SYNTHESIS else 1)


TOOLKIT_NAME = {"cadence_runner": "CosyVoice3", "parlance_runner": "IndexTTS1"}


@pytest.mark.parametrize("runner", SYNTHESIS)
def test_a_job_naming_another_toolkit_folder_fails_and_the_session_goes_on(runner, tmp_path):
    # Python keeps the toolkit modules it imported: a second folder's code
    # would never run, and a missing folder would not be noticed.
    kit = make_kit(runner, tmp_path / "kit")
    first = kit.request("a", "first")
    copy = tmp_path / "second version"
    shutil.copytree(first["repo_dir"], copy, symlinks=True)
    cases = [("second version", str(copy)), ("missing folder", str(tmp_path / "nowhere"))]
    text = job_line("first", first)
    for name, folder in cases:
        text += job_line(name, dict(kit.request("a", name), repo_dir=folder))
    # The first folder in another spelling is the same folder.
    same = dict(kit.request("a", "same"), repo_dir=first["repo_dir"] + "/./")
    status, events, stderr = run_session(kit, text + job_line("same", same))
    assert status == 0, stderr
    assert ends(events) == ([("first", "done", first["report_path"])] +
                            [(name, "failed", 1) for name, _ in cases] +
                            [("same", "done", same["report_path"])])
    failed = [e for e in events if e["event"] == "failed"]
    for (name, folder), event in zip(cases, failed):
        assert event["message"] == (
            f"{FAILURE_PREFIX[runner]}repo_dir {folder!r} is not the folder this process "
            f"imported the {TOOLKIT_NAME[runner]} toolkit from ({first['repo_dir']!r}); "
            "one process serves one toolkit folder")
        # Refused before any work: the kept model stays and nothing is written.
        assert [e for e in events if e["id"] == name] == [event]
        assert not (kit.root / "out" / name).exists()
    assert kit.loads("a") == 1


def test_a_toolkit_printing_to_standard_output_cannot_corrupt_the_events(kit):
    kit.configure("a", print_stdout='toolkit chatter {"id": 0, "event": "done"}')
    requests = [kit.request("a", "one"), kit.request("a", "two")]
    text = job_line(1, requests[0]) + job_line(2, requests[1])
    status, events, stderr = run_session(kit, text)
    assert status == 0, stderr
    assert ends(events) == [(1, "done", requests[0]["report_path"]),
                            (2, "done", requests[1]["report_path"])]
    assert stderr.count("toolkit chatter") >= 3  # the load and both inference calls
    # Python's standard output is standard error's stream itself, not only a
    # descriptor 1 moved onto it: on Windows the interpreter's C runtime may
    # keep a descriptor table that moving descriptor 1 does not reach.
    assert "(sys.stdout on descriptor 2)" in stderr
    assert "(sys.stdout on descriptor 1)" not in stderr
    # Python's buffered output, its threads and its atexit functions are not
    # cut short at the end.
    assert 'toolkit chatter {"id": 0, "event": "done"} from a thread' in stderr
    assert stderr.rstrip().endswith('toolkit chatter {"id": 0, "event": "done"} at exit')


def wait_for_inference(kit, session):
    """Waits until the stand-in's inference call of the running job has begun."""
    call = {"AutoModel": "inference_zero_shot", "IndexTTS": "infer"}.get(kit.load_call)
    deadline = time.monotonic() + 60
    while True:
        assert session.process.poll() is None, session.stderr()
        if runner_of(kit) == "scribe_runner":
            log = kit.models["a"] / "calls.jsonl"
            if log.exists() and '"generate"' in log.read_text(encoding="utf-8"):
                return
        elif kit.jobs["a"].calls(call):
            return
        assert time.monotonic() < deadline
        time.sleep(0.02)


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_during_a_job_ends_it_without_report_and_ends_the_session(kit, sig, status):
    kit.configure("a", sleep_seconds=30)
    request = kit.request("a", "slow")
    session = ServeSession(kit)
    try:
        session.send(job_line("slow", request) + job_line("never", kit.request("a", "never")))
        wait_for_inference(kit, session)
        session.process.send_signal(sig)
        events = session.until_end_of("slow")
        code, rest = session.finish()
    finally:
        session.close()
    assert (events[-1]["event"], events[-1]["status"]) == ("failed", status)
    assert code == status, session.stderr()
    assert rest == b""
    out = kit.root / "out"
    assert not (out / "slow" / "report.json").exists()
    assert not (out / "never").exists()
    assert not list(out.rglob("*.tmp"))


def test_a_signal_between_jobs_ends_the_session_at_once(kit):
    request = kit.request("a", "one")
    session = ServeSession(kit)
    try:
        session.send(job_line(1, request))
        assert session.until_end_of(1)[-1]["event"] == "done"
        session.process.send_signal(signal.SIGTERM)
        code, rest = session.finish()
    finally:
        session.close()
    assert (code, rest) == (143, b"")


def test_a_report_over_the_jobs_request_file_fails_before_any_work(kit, tmp_path):
    """The request file a job line names is the job's input: no output may
    replace it, as none may replace the one-job program's --request file."""
    request_path = tmp_path / "job.json"
    request = dict(kit.request("a", "self"), report_path=str(request_path))
    request_path.write_text(json.dumps(request), encoding="utf-8")
    after = kit.request("a", "after")
    text = job_line("self", request_path=request_path) + job_line("after", after)
    status, events, stderr = run_session(kit, text)
    assert status == 0, stderr
    assert ends(events) == [("self", "failed", 1), ("after", "done", after["report_path"])]
    failed = next(e for e in events if e["event"] == "failed")
    assert failed["message"] == (FAILURE_PREFIX[runner_of(kit)] + "report_path names the same "
                                 f"file as the request document: {str(request_path)!r}")
    assert json.loads(request_path.read_text(encoding="utf-8")) == request
    assert kit.loads("a") == 1


def one_job(kit, **config):
    """Runs the one-job program on key "a" with `config` added to its model's
    stand-in configuration: (status, stderr, report path)."""
    if runner_of(kit) in SYNTHESIS:
        job = kit.jobs["a"]
        job.config.update(config)
        result = job.run_program()
        return result.returncode, result.stderr, job.report_path
    kit.job.config.update(config)
    result = kit.job.run()
    return result.returncode, result.stderr, kit.job.report_path


# A stop request whose handler runs inside a finalizer (the stand-in's toolkit
# call drops an object whose __del__ signals its own process and goes on):
# Python prints the handler's exception as ignored, yet the job must end.
FINALIZER_SIGNALS = [("SIGTERM", 143), ("SIGINT", 130)]


@pytest.mark.parametrize("name,status", FINALIZER_SIGNALS)
def test_a_stop_handled_inside_a_finalizer_still_ends_the_session(kit, name, status):
    kit.configure("a", signal_in_finalizer=name)
    request = kit.request("a", "stopped")
    text = job_line("stopped", request) + job_line("never", kit.request("a", "never"))
    code, events, stderr = run_session(kit, text)
    assert code == status, stderr
    assert ends(events) == [("stopped", "failed", status)]
    assert not (kit.root / "out" / "stopped" / "report.json").exists()
    assert not (kit.root / "out" / "never").exists()
    assert len(kit.calls("a", inference_call(kit))) == 1


@pytest.mark.parametrize("name,status", FINALIZER_SIGNALS)
def test_a_stop_handled_inside_a_finalizer_still_ends_the_one_job_program(kit, name, status):
    if runner_of(kit) == "scribe_runner":
        # The interpreter is Python's own program: SIGTERM kills it at once,
        # and an unhandled KeyboardInterrupt ends it by SIGINT.
        status = -getattr(signal, name)
    code, stderr, report_path = one_job(kit, signal_in_finalizer=name)
    assert code == status, stderr
    assert not report_path.exists()
