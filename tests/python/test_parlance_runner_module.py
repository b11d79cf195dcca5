"""parlance_runner inside a Python worker: the environment it makes visible
(sys.path front, DLL directories through os.add_dll_directory), runtime reuse,
progress, and main called from Python."""

import json
import os
import sys
import time
from pathlib import Path

import pytest

import parlance_runner
from python_oracle import first_key_read_error
from velmora_api.runners import cadence_runner
from worker_checks import check_another_toolkit_folder_fails


def test_module_names_and_the_shared_stage_timer():
    for name in ("run_synthesis", "IndexTTS1Runtime", "ensure_index_tts1_runtime_paths",
                 "load_index_tts1_class", "read_audio_info", "normalize_audio", "emit_progress",
                 "load_json", "parse_args", "main", "AudioInfo", "StageTimer"):
        assert hasattr(parlance_runner, name), name
    assert parlance_runner.StageTimer is cadence_runner.StageTimer
    # A named tuple of its own, of the same shape as the CosyVoice3 one.
    info = parlance_runner.AudioInfo(sample_rate=16000, num_frames=32000)
    assert isinstance(info, tuple) and tuple(info) == (16000, 32000) == info
    assert parlance_runner.AudioInfo._fields == cadence_runner.AudioInfo._fields
    assert parlance_runner.AudioInfo is not cadence_runner.AudioInfo
    assert repr(info) == "AudioInfo(sample_rate=16000, num_frames=32000)"
    assert parlance_runner.parse_args(["--request", "r.json"]).request == "r.json"


def test_read_audio_info_takes_only_a_path(tmp_path):
    from runner_jobs import write_pcm_wav

    wav = write_pcm_wav(tmp_path / "a.wav", sample_rate=16000, seconds=2)
    info = parlance_runner.read_audio_info(wav)
    assert (info.sample_rate, info.num_frames) == (16000, 32000)
    assert type(info) is parlance_runner.AudioInfo
    with pytest.raises(TypeError):
        parlance_runner.read_audio_info(wav, None)


class DllRecorder:
    """Stands in for os.add_dll_directory: records each call and raises
    OSError for the directories named in `refuse`."""

    def __init__(self, refuse=()):
        self.calls = []
        self.refuse = set(refuse)

    def __call__(self, path):
        self.calls.append(path)
        if path in self.refuse:
            raise OSError(87, "The parameter is incorrect", path)
        return object()


def make_runtime_root(root):
    """A runtime root with both python310 directories, the environment and a
    site-packages holding extension modules in several places."""
    python_home = root / "tools" / "python310"
    env = root / "envs" / "windows" / "index-tts1"
    site = env / "Lib" / "site-packages"
    for folder in (python_home / "Lib", python_home / "DLLs", env / "Scripts", site / "torch" / "lib",
                   site / "a" / "b", site / "a-c", site / "two", site / "tokenizers",
                   root / "elsewhere", root / "models" / "index"):
        folder.mkdir(parents=True, exist_ok=True)
    (site / "torchaudio").mkdir()
    (site / "torchaudio" / "lib").write_text("a file, not a directory")
    for module in ("a/b/x.pyd", "a-c/y.PYD", "two/m1.pyd", "two/m2.cp310-win_amd64.pyd",
                   "tokenizers/tokenizers.pyd", "two/not_an_extension.py"):
        (site / module).write_bytes(b"")
    (root / "elsewhere" / "z.pyd").write_bytes(b"")
    (site / "linked").symlink_to(root / "elsewhere", target_is_directory=True)
    return python_home, env, site


@pytest.fixture
def clean_sys_path(monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    return list(sys.path)


def test_environment_paths_and_dll_candidate_order(tmp_path, monkeypatch, clean_sys_path):
    python_home, env, site = make_runtime_root(tmp_path)
    recorder = DllRecorder(refuse={str(site / "torchaudio" / "lib")})
    monkeypatch.setattr(os, "add_dll_directory", recorder, raising=False)
    model_dir = tmp_path / "models" / "index"

    parlance_runner.ensure_index_tts1_runtime_paths(model_dir)
    assert sys.path == [str(site), str(python_home / "DLLs"), str(python_home / "Lib")] + clean_sys_path
    fixed = [python_home, python_home / "DLLs", env / "Scripts", site, site / "torch" / "lib",
             site / "torchaudio" / "lib", site / "tokenizers"]
    # a\b before a-c (components compared, not texts); "two" once for two
    # modules; the linked directory is not entered; the refused file did not
    # stop the others.
    walked = [site / "a" / "b", site / "a-c", site / "tokenizers", site / "two"]
    assert recorder.calls == [str(p) for p in fixed + walked]

    recorder.calls.clear()
    parlance_runner.ensure_index_tts1_runtime_paths(str(model_dir) + "/")
    assert sys.path[:3] == [str(site), str(python_home / "DLLs"), str(python_home / "Lib")]
    assert len(sys.path) == len(clean_sys_path) + 3
    assert recorder.calls == [str(p) for p in fixed + walked]


def test_sparse_root_adds_only_what_exists(tmp_path, monkeypatch, clean_sys_path):
    (tmp_path / "tools" / "python310" / "Lib").mkdir(parents=True)
    (tmp_path / "models" / "index").mkdir(parents=True)
    sys.path.insert(0, str(tmp_path / "TOOLS" / "python310" / "lib"))
    recorder = DllRecorder()
    monkeypatch.setattr(os, "add_dll_directory", recorder, raising=False)
    monkeypatch.chdir(tmp_path)
    parlance_runner.ensure_index_tts1_runtime_paths("models/index")
    # The entry in another letter case does not count: exact text only.
    assert sys.path[:2] == [str(tmp_path / "tools" / "python310" / "Lib"),
                            str(tmp_path / "TOOLS" / "python310" / "lib")]
    assert recorder.calls == [str(tmp_path / "tools" / "python310")]


def test_without_add_dll_directory_nothing_is_registered(tmp_path, monkeypatch, clean_sys_path):
    make_runtime_root(tmp_path)
    monkeypatch.delattr(os, "add_dll_directory", raising=False)
    parlance_runner.ensure_index_tts1_runtime_paths(tmp_path / "models" / "index")
    assert len(sys.path) == len(clean_sys_path) + 3


def test_other_errors_of_add_dll_directory_propagate(tmp_path, monkeypatch, clean_sys_path):
    make_runtime_root(tmp_path)

    def broken(path):
        raise LookupError("not an OS error: " + path)

    monkeypatch.setattr(os, "add_dll_directory", broken, raising=False)
    with pytest.raises(LookupError, match="not an OS error"):
        parlance_runner.ensure_index_tts1_runtime_paths(tmp_path / "models" / "index")


UNREADABLE_SCRIPT = """
import json, os, sys
calls = []
os.add_dll_directory = lambda path: calls.append(path)
import parlance_runner
parlance_runner.ensure_index_tts1_runtime_paths(sys.argv[1])
print(json.dumps(calls))
"""


def test_an_unreadable_directory_is_skipped():
    # Root reads every directory, so the walk then runs as nobody.
    import subprocess
    import tempfile

    root = Path(tempfile.mkdtemp(prefix="velmora-unreadable-"))
    try:
        root.chmod(0o755)
        _, _, site = make_runtime_root(root)
        locked = site / "locked"
        (locked / "inner").mkdir(parents=True)
        (locked / "w.pyd").write_bytes(b"")
        (locked / "inner" / "v.pyd").write_bytes(b"")
        locked.chmod(0)
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        result = subprocess.run(
            (prefix if os.geteuid() == 0 else []) +
            [sys.executable, "-c", UNREADABLE_SCRIPT, str(root / "models" / "index")],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert result.returncode == 0, result.stderr
        calls = json.loads(result.stdout)
        assert not any(call.startswith(str(locked)) for call in calls)
        assert calls[-4:] == [str(site / d) for d in ("a/b", "a-c", "tokenizers", "two")]
    finally:
        (root / "envs" / "windows" / "index-tts1" / "Lib" / "site-packages" / "locked").chmod(0o755)
        import shutil
        shutil.rmtree(root)


def test_model_dir_below_the_root_has_no_runtime_dir():
    with pytest.raises(IndexError):
        parlance_runner.ensure_index_tts1_runtime_paths("/model")


def forget_toolkit_modules():
    for name in ("indextts.infer", "indextts"):
        sys.modules.pop(name, None)


def test_load_index_tts1_class_puts_each_checkout_in_front(tmp_path, clean_sys_path):
    from runner_jobs import INDEXTTS_TREE

    broken = tmp_path / "broken"
    (broken / "indextts").mkdir(parents=True)
    (broken / "indextts" / "__init__.py").write_text("")
    (broken / "indextts" / "infer.py").write_text("OtherModel = None\n")
    forget_toolkit_modules()
    try:
        with pytest.raises(ImportError,
                           match=r"^cannot import name 'IndexTTS' from 'indextts.infer' \("):
            parlance_runner.load_index_tts1_class(broken)
    finally:
        forget_toolkit_modules()
    cls = parlance_runner.load_index_tts1_class(INDEXTTS_TREE)
    assert cls.__name__ == "IndexTTS"
    assert sys.path[:2] == [str(INDEXTTS_TREE), str(broken)]


def progress_recorder():
    steps = []
    return steps, lambda progress, message, log_message: steps.append(
        (progress, message, log_message))


def load_steps(model_dir):
    return [(33, "IndexTTS1 model loading", "IndexTTS1 loading model_dir=" + model_dir),
            (36, "IndexTTS1 model loaded", "IndexTTS1 model load completed")]


TAIL = [(68, "IndexTTS1 normalizing output audio", "IndexTTS1 creating lip-sync 16k audio")]


# Spellings of the same folder: Windows also ignores letter case and takes
# either slash.
SAME_FOLDER_SPELLINGS = ["trailing", "dot", "doubled"] + (
    ["backslashes", "case"] if os.name == "nt" else [])


@pytest.mark.parametrize("spelling", SAME_FOLDER_SPELLINGS)
def test_same_key_in_another_spelling_reuses_the_runtime(parlance_job, spelling, clean_sys_path):
    job = parlance_job
    job.request["text"] = "日本語"  # three characters, nine bytes
    job.write()
    steps, callback = progress_recorder()
    first = parlance_runner.run_synthesis(job.request, time.time(), None, callback)
    started = [(42, "IndexTTS1 inference started", "IndexTTS1 target text chars=3")]
    assert steps == load_steps(job.request["model_dir"]) + started + TAIL
    again = dict(job.request)
    model = job.request["model_dir"]
    parent, name = os.path.split(model)
    again["model_dir"] = {"backslashes": model.replace("/", "\\"),
                          "trailing": model + "/",
                          "dot": os.path.join(parent, ".", name),
                          "doubled": parent + "//" + name,
                          "case": model.upper()}[spelling]
    steps.clear()
    second = parlance_runner.run_synthesis(again, time.time(), first, callback)
    assert second is first
    assert steps == [(35, "IndexTTS1 runtime reused",
                      "IndexTTS1 model is already loaded in worker")] + started + TAIL
    report = job.report()
    assert report["runtime_reused"] is True
    assert report["timings"]["model_load_seconds"] < 0.05
    assert len(job.calls("IndexTTS")) == 1 and len(job.calls("infer")) == 2


@pytest.mark.skipif(os.name == "nt", reason="Windows names ignore letter case")
def test_a_posix_model_dir_in_another_letter_case_is_another_model(parlance_job, clean_sys_path):
    job = parlance_job
    job.write()
    first = parlance_runner.run_synthesis(job.request, time.time())
    other = job.model_dir.with_name("INDEX")  # beside "index": another folder
    other.mkdir()
    (other / "standin.json").write_text(json.dumps(job.config), encoding="utf-8")
    again = dict(job.request, model_dir=str(other))
    steps, callback = progress_recorder()
    second = parlance_runner.run_synthesis(again, time.time(), first, callback)
    assert second is not first
    assert [s[0] for s in steps] == [33, 36, 42, 68]
    assert job.report()["runtime_reused"] is False
    assert len(job.calls("IndexTTS")) == 1
    other_calls = (other / "calls.jsonl").read_text(encoding="utf-8").splitlines()
    assert [json.loads(line)["call"] for line in other_calls].count("IndexTTS") == 1
    model = job.request["model_dir"]
    for spelling in (model.upper(), model.replace("/", "\\")):
        assert not first.matches(job.request["repo_dir"], spelling, fp16=False,
                                 cuda_kernel=False), spelling


@pytest.mark.parametrize("change", ["fp16", "cuda_kernel"])
def test_a_changed_flag_loads_a_new_runtime_and_leaves_the_old_one(parlance_job, change,
                                                                   clean_sys_path):
    job = parlance_job
    job.write()
    first = parlance_runner.run_synthesis(job.request, time.time())
    before = (first.repo_dir, first.model_dir, first.fp16, first.cuda_kernel, first.tts)
    again = json.loads(json.dumps(job.request))
    again["params"][change] = True
    steps, callback = progress_recorder()
    second = parlance_runner.run_synthesis(again, time.time(), first, callback)
    assert second is not first
    assert [s[0] for s in steps] == [33, 36, 42, 68]
    assert (first.repo_dir, first.model_dir, first.fp16, first.cuda_kernel, first.tts) == before
    assert second.matches(job.request["repo_dir"], job.request["model_dir"],
                          fp16=(change == "fp16"), cuda_kernel=(change == "cuda_kernel"))
    assert job.report()["runtime_reused"] is False
    assert len(job.calls("IndexTTS")) == 2


def test_runtime_creation_marks_its_stages(parlance_job, clean_sys_path):
    job = parlance_job
    job.write()
    ticks = iter(range(100))
    timer = parlance_runner.StageTimer(clock=lambda: next(ticks))
    runtime = parlance_runner.IndexTTS1Runtime(job.request["repo_dir"], job.model_dir, fp16=True,
                                               cuda_kernel=False, timer=timer)
    assert list(timer.snapshot()) == ["import_runtime_seconds", "model_load_seconds",
                                      "total_elapsed_seconds"]
    assert runtime.tts.use_fp16 is True and runtime.tts.use_cuda_kernel is False
    with pytest.raises(TypeError):
        parlance_runner.IndexTTS1Runtime(job.request["repo_dir"], job.model_dir, True, False)


def test_now_measures_elapsed_seconds_and_failures_reach_the_worker(parlance_job, clean_sys_path):
    job = parlance_job
    job.write()
    parlance_runner.run_synthesis(job.request, 1000.0, now=lambda: 1012.3456)
    assert job.report()["elapsed_seconds"] == 12.346

    job.config["raise_at_inference"] = "CUDA out of memory: ü"
    job.write()
    with pytest.raises(RuntimeError, match="^CUDA out of memory: ü$"):
        parlance_runner.run_synthesis(job.request, time.time())


def test_main_from_python_prints_the_line_and_the_traceback(parlance_job, capsys, clean_sys_path):
    job = parlance_job
    request_path = job.write()
    assert parlance_runner.main(["--request", str(request_path)]) == 0
    assert job.report()["project"] == "IndexTTS1"

    job.config["raise_at_load"] = "weights are missing"
    request_path = job.write()
    assert parlance_runner.main(["--request", str(request_path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("IndexTTS1 runner failed: weights are missing\n"
                          "Traceback (most recent call last):\n")
    assert err.endswith("RuntimeError: weights are missing\n") and "infer.py" in err
    assert parlance_runner.load_json(request_path)["model_id"] == "indextts1-test"


@pytest.mark.parametrize("request_value", [None, [], ["repo_dir"], "text", 7])
def test_a_request_that_is_not_a_mapping_fails_as_its_first_key_read(request_value,
                                                                      clean_sys_path):
    with pytest.raises(TypeError) as error:
        parlance_runner.run_synthesis(request_value, time.time())
    assert str(error.value) == first_key_read_error(request_value)


def test_keys_the_job_does_not_read_are_never_examined(parlance_job, clean_sys_path):
    job = parlance_job
    job.write()
    big = 10 ** 30 + 7
    request = dict(job.request, worker_state={1, 2}, blob=b"\xff", handle=object(),
                   params=dict(job.request["params"], big=big, nan=float("nan")))
    request["loop"] = request
    parlance_runner.run_synthesis(request, time.time())
    report = job.report_path.read_text(encoding="utf-8")
    assert '"big": ' + str(big) in report and '"nan": NaN' in report
    assert json.loads(report)["model"] == "indextts1-test"


@pytest.mark.parametrize("key, value, message", [
    ("params", {"seen": {1, 2}}, "Object of type set is not JSON serializable"),
    ("model_id", b"x", "Object of type bytes is not JSON serializable"),
])
def test_a_value_the_job_reads_must_be_json(parlance_job, key, value, message, clean_sys_path):
    job = parlance_job
    job.write()
    with pytest.raises(TypeError) as error:
        parlance_runner.run_synthesis(dict(job.request, **{key: value}), time.time())
    assert str(error.value) == message
    assert not job.report_path.exists()


def test_a_runtime_keeps_its_key_as_given(parlance_job, clean_sys_path):
    """The worker reads back what it passed; the toolkit gets the flags as
    they were given, and the key still compares as Windows paths and by ==."""
    job = parlance_job
    job.write()
    # Doubled separators inside (a leading "//" means something of its own).
    repo = job.request["repo_dir"].replace("/", "//").replace("//", "/", 1) + "/"
    model = str(job.model_dir).replace("/", "//").replace("//", "/", 1)
    runtime = parlance_runner.IndexTTS1Runtime(repo, model, fp16=1, cuda_kernel=0)
    assert runtime.repo_dir is repo and runtime.model_dir is model
    assert type(runtime.fp16) is int and runtime.fp16 == 1
    assert type(runtime.cuda_kernel) is int and runtime.cuda_kernel == 0
    assert type(runtime.tts.use_fp16) is int and runtime.tts.use_fp16 == 1
    assert type(runtime.tts.use_cuda_kernel) is int and runtime.tts.use_cuda_kernel == 0
    assert runtime.tts.model_dir == model
    assert runtime.tts.cfg_path == str(job.model_dir / "config.yaml")
    assert runtime.matches(job.request["repo_dir"], job.model_dir, fp16=True, cuda_kernel=False)
    assert not runtime.matches(repo, model, fp16=2, cuda_kernel=0)

    as_paths = parlance_runner.IndexTTS1Runtime(Path(repo), job.model_dir, fp16="yes",
                                                cuda_kernel=None)
    assert as_paths.repo_dir == Path(repo) and type(as_paths.repo_dir) is type(Path(repo))
    assert as_paths.fp16 == "yes" and as_paths.cuda_kernel is None
    assert as_paths.tts.use_fp16 == "yes" and as_paths.tts.use_cuda_kernel is None


def test_the_runtime_of_a_job_holds_paths_and_booleans(parlance_job, clean_sys_path):
    job = parlance_job
    job.request["repo_dir"] += "/"
    job.request["params"] = {"fp16": 1, "cuda_kernel": "no"}
    job.write()
    runtime = parlance_runner.run_synthesis(job.request, time.time())
    assert isinstance(runtime.repo_dir, Path) and isinstance(runtime.model_dir, Path)
    assert runtime.repo_dir == Path(job.request["repo_dir"])
    assert runtime.model_dir == Path(job.request["model_dir"])
    assert runtime.fp16 is True and runtime.cuda_kernel is True
    assert runtime.tts.use_fp16 is True and runtime.tts.use_cuda_kernel is True


def test_a_folder_name_that_is_not_utf8_is_registered_as_python_names_it(tmp_path, monkeypatch,
                                                                         clean_sys_path):
    _, _, site = make_runtime_root(tmp_path)
    odd = os.fsdecode(os.fsencode(str(site)) + b"/\xff\xfe")
    os.mkdir(odd)
    open(os.path.join(odd, "m.pyd"), "wb").close()
    recorder = DllRecorder()
    monkeypatch.setattr(os, "add_dll_directory", recorder, raising=False)
    parlance_runner.ensure_index_tts1_runtime_paths(tmp_path / "models" / "index")
    assert odd in recorder.calls


def test_a_site_packages_that_is_a_file_is_not_walked(tmp_path, monkeypatch, clean_sys_path):
    site = tmp_path.joinpath("envs", "windows", "index-tts1", "Lib", "site-packages")
    site.parent.mkdir(parents=True)
    site.write_text("not a folder")
    (tmp_path / "models" / "index").mkdir(parents=True)
    recorder = DllRecorder(refuse={str(site)})
    monkeypatch.setattr(os, "add_dll_directory", recorder, raising=False)
    parlance_runner.ensure_index_tts1_runtime_paths(tmp_path / "models" / "index")
    assert recorder.calls == [str(site)]
    assert sys.path[0] == str(site)


def test_a_worker_job_naming_another_toolkit_folder_fails(parlance_job, tmp_path):
    job = parlance_job
    check_another_toolkit_folder_fails(parlance_runner, job, tmp_path, "IndexTTS1", "IndexTTS",
                                       job.request["repo_dir"] + "/./")
