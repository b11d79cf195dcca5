"""Request files as the product's worker writes them with json.dump, read by
the cadence_runner program as json.loads reads them, and echoed in the report
as json.dumps writes them."""

import json
import math

import pytest

from python_oracle import request_read_error

BIG = 1234567890123456789012345  # 25 digits, beyond 64 bits


def expected_report_text(job, report_text, params):
    """The report json.dumps writes for what the job reported, with the params
    the request gave (the values as Python holds them)."""
    report = json.loads(report_text)
    report["outputs"][0]["params"] = params
    return json.dumps(report, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("extra_params, extra_keys", [
    ({"nan": math.nan, "inf": math.inf, "ninf": -math.inf}, {}),
    ({"big": BIG, "negative": -BIG}, {"worker_state": {"count": BIG, "x": [math.nan]}}),
    ({"speed": BIG}, {}),
], ids=["nan-and-infinities", "big-integers", "big-integer-speed"])
def test_json_dump_requests_are_read_and_echoed_as_python_does(cadence_job, extra_params,
                                                               extra_keys):
    job = cadence_job
    job.request["params"].update(extra_params)
    job.request.update(extra_keys)
    result = job.run_program()
    assert (result.returncode, result.stderr) == (0, "")
    text = job.report_path.read_text(encoding="utf-8")
    assert text == expected_report_text(job, text, job.request["params"])
    speeds = [call["kwargs"]["speed"] for call in job.calls("inference_zero_shot")]
    assert speeds == [float(job.request["params"].get("speed", 1.0))]


def test_numbers_beyond_the_double_range_read_as_infinities(cadence_job):
    job = cadence_job
    job.request["params"]["far"] = "FAR"
    text = job.write().read_text(encoding="utf-8")
    raw = '[-1e400, 1e400, 1E+999, -1e-400, 123456789012345678901234567890.5]'
    path = job.root / "written.json"
    path.write_text(text.replace('"FAR"', raw), encoding="utf-8")
    assert "-1e400" in path.read_text(encoding="utf-8")
    result = job.run_program("--request", str(path))
    assert (result.returncode, result.stderr) == (0, "")
    params = json.loads(path.read_text(encoding="utf-8"))["params"]
    assert params["far"][:3] == [-math.inf, math.inf, math.inf]
    report_text = job.report_path.read_text(encoding="utf-8")
    assert report_text == expected_report_text(job, report_text, params)
    assert '"far": [\n          -Infinity,\n          Infinity,\n          Infinity,' in report_text


@pytest.mark.parametrize("params, message", [
    ({"speed": 10 ** 400}, "int too large to convert to float"),
    ({"speed": None}, "float() argument must be a string or a real number, not 'NoneType'"),
])
def test_values_the_job_cannot_convert_fail_with_pythons_message(cadence_job, params, message):
    job = cadence_job
    job.request["params"].update(params)
    result = job.run_program()
    assert result.returncode == 1
    assert result.stderr == f"CosyVoice3 runner failed: {message}\n"
    assert not job.report_path.exists()


@pytest.mark.parametrize("tail", [b"\0", b"\0more", b"\0{}", b" x", b"\n\0"])
def test_anything_after_the_document_is_an_invalid_request(cadence_job, tail):
    job = cadence_job
    path = job.root / "written.json"
    for data in [b"{}" + tail, b'{"a": 1}' + tail, job.write().read_bytes() + tail]:
        path.write_bytes(data)
        result = job.run_program("--request", str(path))
        assert result.returncode == 1
        assert result.stderr == f"{request_read_error(data)}\n"
        assert "Extra data" in result.stderr
        assert not job.out_dir.exists()


@pytest.mark.parametrize("escape", ["\\ud800", "\\udfff", "x\\udc00y", "\\ud800\\u0041"])
def test_a_lone_surrogate_escape_is_refused_before_the_job(cadence_job, escape):
    job = cadence_job
    text = job.write().read_text(encoding="utf-8")
    path = job.root / "written.json"
    path.write_text(text.replace('"Hello there', '"' + escape + "Hello there"), encoding="utf-8")
    result = job.run_program("--request", str(path))
    assert result.returncode == 1
    assert result.stderr.startswith("ValueError: Lone surrogate in \\uXXXX escape: line 1")
    assert not job.out_dir.exists()


def test_texts_keep_every_code_point_through_the_program(cadence_job):
    job = cadence_job
    job.request["text"] = "\ufeffHello there\ufffe, \U0001F600 this is a test.\ufeff"
    job.request["params"]["prompt_text"] = "\ufffeReference\ufeff"
    result = job.run_program()
    assert (result.returncode, result.stderr) == (0, "")
    report = job.report()
    assert report["target_text"] == report["synthesis_chunks"][0] == job.request["text"]
    assert report["prompt_text"].endswith("\ufffeReference\ufeff")
    assert [c["args"][0] for c in job.calls("inference_zero_shot")] == [job.request["text"]]


def test_a_directory_read_as_a_file_fails_with_pythons_message(cadence_job):
    job = cadence_job
    folder = job.root / "folder"
    folder.mkdir()
    job.request["reference_audio_path"] = str(folder)
    result = job.run_program()
    assert result.returncode == 1
    assert result.stderr == f"CosyVoice3 runner failed: [Errno 21] Is a directory: '{folder}'\n"


@pytest.mark.parametrize("data", [b"\xff{}", b'\xef\xbb\xbf{"text": "\xe2\x82"}'])
def test_invalid_utf8_is_reported_as_pythons_reader_reports_it(cadence_job, data):
    job = cadence_job
    path = job.root / "written.json"
    path.write_bytes(data)
    result = job.run_program("--request", str(path))
    assert result.returncode == 1
    with pytest.raises(UnicodeDecodeError) as error:
        path.read_text(encoding="utf-8-sig")
    assert result.stderr == f"UnicodeDecodeError: {error.value}\n"
    assert not job.out_dir.exists()
