"""Requests as a careless or hostile writer makes them, read as json.loads
reads them, by the one-job programs, --serve sessions and the worker's call.

Hundreds of thousands of members (some given twice) are read in one pass: each
key keeps its first position and takes its last value. Lone surrogate escapes
("\\ud800"), which json.loads keeps: a text the job never reads cannot fail
it; one the job reads or echoes is refused with the escape's position before
any work, as an invalid request is."""

import json
import re
import subprocess
import time

import pytest

from runner_jobs import CadenceJob, ParlanceJob, ScribeJob
from serve_kits import RUNNERS, make_kit, run_session

SYNTHESIS_JOBS = {"cadence_runner": CadenceJob, "parlance_runner": ParlanceJob}


MEMBERS = 200_000


def many_members_text(request):
    """`request` as JSON text with MEMBERS more keys, a tenth of them given
    again later, and a params object of its own given twice (the last wins,
    in the place of the first)."""
    parts = [json.dumps(request)[:-1]]
    for i in range(MEMBERS):
        parts.append(f', "unused_{i % (MEMBERS - MEMBERS // 10)}": "value {i}"')
    params = ", ".join(f'"p{i % 900}": {i}' for i in range(1000))
    parts.append(', "params": {' + params + "}")
    return "".join(parts) + "}"


@pytest.mark.parametrize("runner", SYNTHESIS_JOBS)
def test_synthesis_programs_read_requests_with_many_members_as_json_loads(tmp_path, runner):
    job = SYNTHESIS_JOBS[runner](tmp_path)
    job.write()
    text = many_members_text(job.request)
    path = job.root / "many.json"
    path.write_text(text, encoding="utf-8")
    result = subprocess.run([str(job.program), "--request", str(path)], capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    echoed = job.report_path.read_text(encoding="utf-8")
    params = json.loads(text)["params"]
    assert list(json.loads(echoed)["outputs"][0]["params"].items()) == list(params.items())


def test_the_worker_passes_large_dicts_as_json_dumps_would(cadence_module, fresh_imports,
                                                           tmp_path):
    job = CadenceJob(tmp_path)
    job.write()
    params = {f"p{i}": i for i in range(MEMBERS)}
    # Keys json.dumps writes alike are one member, the later value in the
    # place of the first, as json.loads reads json.dumps' text.
    params.update({1: "int one", "x": 0, "1": "text one", None: "none", "null": "text null"})
    cadence_module.run_synthesis(dict(job.request, params=params), time.time(), None, None)
    echoed = job.report()["outputs"][0]["params"]
    assert list(echoed.items()) == list(json.loads(json.dumps(params)).items())


def unused_value(request):
    request["note"] = "a\ud800b"


def unused_key(request):
    request["\udc00"] = 1


def unused_nested(request):
    request["worker"] = {"list": ["\udfff", {"\ud800": "x", "y": "\udbff"}]}


def repeated_unused_key(request):
    # json.dumps writes a dict, so the key is given twice by text below.
    request["\ud800"] = "first"


UNUSED = [unused_value, unused_key, unused_nested]

SYNTHESIS_READ = {
    "text": lambda r: r.update(text="\ud800Hello there"),
    "echoed params member": lambda r: r["params"].update(extra=["\udfff"]),
    "params key": lambda r: r["params"].update({"\ud800": 1}),
    "echoed model_id": lambda r: r.update(model_id={"name": "x\udc00"}),
    "output path": lambda r: r.update(report_path=r["report_path"] + "\ud800"),
}
SCRIBE_READ = {
    "audio_path": lambda r: r.update(audio_path=r["audio_path"] + "\udfff"),
    "echoed language": lambda r: r.update(language="\ud800"),
    "report_path": lambda r: r.update(report_path=r["report_path"] + "\ud800"),
}


def refusal(text, skip=0):
    """The message of a lone surrogate escape of an ASCII one-line JSON text,
    the first after `skip` others."""
    position = [m.start() for m in re.finditer(r"\\ud[89a-f]", text)][skip]
    return f"Lone surrogate in \\uXXXX escape: line 1 column {position + 1} (char {position})"


def run_synthesis_program(job, request):
    job.write()  # the stand-in's configuration
    path = job.root / "surrogates.json"
    text = json.dumps(request)
    path.write_text(text, encoding="ascii")
    result = subprocess.run([str(job.program), "--request", str(path)], capture_output=True,
                            text=True, timeout=120)
    return result, text


@pytest.mark.parametrize("runner", SYNTHESIS_JOBS)
@pytest.mark.parametrize("change", UNUSED, ids=lambda change: change.__name__)
def test_synthesis_programs_run_jobs_whose_surrogates_they_never_read(tmp_path, runner, change):
    job = SYNTHESIS_JOBS[runner](tmp_path)
    request = json.loads(json.dumps(job.request))
    change(request)
    result, _ = run_synthesis_program(job, request)
    assert (result.returncode, result.stderr) == (0, "")
    assert job.report()["target_text"] == job.request["text"]


@pytest.mark.parametrize("runner", SYNTHESIS_JOBS)
@pytest.mark.parametrize("read", SYNTHESIS_READ)
def test_synthesis_programs_refuse_surrogates_they_read_before_the_job(tmp_path, runner, read):
    job = SYNTHESIS_JOBS[runner](tmp_path)
    request = json.loads(json.dumps(job.request))
    unused_value(request)  # written first, but not the one refused
    request = {"note": request.pop("note"), **request}
    SYNTHESIS_READ[read](request)
    result, text = run_synthesis_program(job, request)
    assert result.returncode == 1
    expected = "ValueError: " + refusal(text, skip=1)
    assert result.stderr.startswith(expected + "\n")
    assert "runner failed" not in result.stderr
    assert not job.out_dir.exists()
    assert job.calls() == []


def test_a_key_given_twice_with_a_surrogate_is_one_key_as_for_json_loads(cadence_job):
    job = cadence_job
    request = json.loads(json.dumps(job.request))
    repeated_unused_key(request)
    text = json.dumps(request)
    text = text[:-1] + ', "\\ud800": "last", "params": {"mode": "kept"}}'
    path = job.root / "twice.json"
    job.write()
    path.write_text(text, encoding="ascii")
    result = subprocess.run([str(job.program), "--request", str(path)], capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    # The later params replaced the earlier ones, as in json.loads.
    assert job.report()["mode"] == json.loads(text)["params"]["mode"] == "kept"


@pytest.mark.parametrize("change", UNUSED, ids=lambda change: change.__name__)
def test_scribe_runs_jobs_whose_surrogates_it_never_reads(tmp_path, change):
    job = ScribeJob(tmp_path)
    change(job.request)
    result = job.run("--request", str(job.write_request(json.dumps(job.request))))
    assert (result.returncode, result.stderr) == (0, "")
    assert job.report()["engine"] == "funasr"


@pytest.mark.parametrize("read", SCRIBE_READ)
def test_scribe_refuses_surrogates_it_reads_before_the_job(tmp_path, read):
    job = ScribeJob(tmp_path)
    SCRIBE_READ[read](job.request)
    text = json.dumps(job.request)
    result = job.run("--request", str(job.write_request(text)))
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "ValueError: " + refusal(text)
    assert "FunASR failed" not in result.stderr
    assert not job.report_path.parent.exists()
    assert not (job.base / "paraformer" / "calls.jsonl").exists()


@pytest.mark.parametrize("runner", RUNNERS)
def test_served_jobs_read_surrogates_only_where_the_job_reads(tmp_path, runner):
    kit = make_kit(runner, tmp_path)
    unused = kit.request("a", "unused")
    unused_nested(unused)
    read = kit.request("a", "read")
    (SCRIBE_READ["echoed language"] if runner == "scribe_runner" else SYNTHESIS_READ["text"])(read)
    lines = [{"id": "unused", "note": "\ud800", "request": unused},
             {"id": "read", "request": read},
             {"id": "x\udc00", "request": unused}]
    text = "".join(json.dumps(line) + "\n" for line in lines)
    status, events, stderr = run_session(kit, text)
    assert status == 0, stderr
    ends = [e for e in events if e["event"] in ("done", "failed")]
    assert [(e["id"], e["event"]) for e in ends] == [("unused", "done"), ("read", "failed"),
                                                     (None, "failed")]
    assert ends[1]["message"].endswith(refusal(json.dumps(lines[1])))
    assert ends[2]["message"] == "invalid JSON line: " + refusal(json.dumps(lines[2]))


def test_the_worker_may_keep_surrogates_under_keys_the_job_never_reads(cadence_module,
                                                                      fresh_imports, tmp_path):
    job = CadenceJob(tmp_path)
    job.write()
    request = dict(job.request, **{"\ud800": "\udc00", "worker": ["\udfff"]})
    cadence_module.run_synthesis(request, time.time(), None, None)
    assert job.report()["target_text"] == job.request["text"]


def test_load_json_gives_what_json_loads_gives(cadence_module, tmp_path):
    text = ('{"a": "\\ud800", "\\udc00": ["x\\udfffy", {"\\ud800": 1}], "b": "\\ud83d\\ude00",'
            ' "\\udc00": 2, "a\\ud800": 3}')
    path = tmp_path / "request.json"
    path.write_text(text, encoding="ascii")
    loaded = cadence_module.load_json(path)
    assert list(loaded.items()) == list(json.loads(text).items())
