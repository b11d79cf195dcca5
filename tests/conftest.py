"""Shared pytest fixtures: CosyVoice3 and IndexTTS1 jobs against the stand-in toolkits."""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[1]
BINARY_DIR = Path(os.environ.get("VELMORA_BINARY_DIR", SOURCE_DIR / "build")).resolve()
STANDINS = SOURCE_DIR / "tests" / "fixtures" / "standins"
COSYVOICE_TREE = STANDINS / "cosyvoice3"
CADENCE_RUNNER = BINARY_DIR / "bin" / "cadence_runner"
INDEXTTS_TREE = STANDINS / "indextts1"
PARLANCE_RUNNER = BINARY_DIR / "bin" / "parlance_runner"


def write_pcm_wav(path, sample_rate=24000, seconds=0.5, channels=1):
    """A short 16-bit PCM tone, written with torchaudio."""
    import torch
    import torchaudio

    frames = int(sample_rate * seconds)
    t = torch.arange(frames, dtype=torch.float32) / sample_rate
    tone = 0.3 * torch.sin(2 * torch.pi * 220.0 * t)
    torchaudio.save(str(path), tone.repeat(channels, 1), sample_rate,
                    encoding="PCM_S", bits_per_sample=16)
    return path


class SynthesisJob:
    """One synthesis job's folder: a stand-in model directory, a reference
    recording and a request whose outputs go to out/. Tests change `request`
    or `config` (the stand-in's standin.json)."""

    program = None

    def __init__(self, root, model_dir, request):
        self.root = Path(root)
        self.model_dir = model_dir
        self.model_dir.mkdir(parents=True)
        self.out_dir = self.root / "out"
        self.reference = write_pcm_wav(self.root / "reference.wav")
        self.config = {"seconds_per_item": 0.05}
        self.request = {
            "repo_dir": request["repo_dir"],
            "model_dir": str(self.model_dir),
            "output_wav_path": str(self.out_dir / "voice.wav"),
            "output_lip16k_wav_path": str(self.out_dir / "voice_lip16k.wav"),
            "report_path": str(self.out_dir / "report.json"),
            "reference_audio_path": str(self.reference),
            "text": "Hello there, this is a test.",
            "model_id": request["model_id"],
            "params": request["params"],
        }

    @property
    def report_path(self):
        return Path(self.request["report_path"])

    def write(self):
        """Writes standin.json and the request; returns the request path."""
        (self.model_dir / "standin.json").write_text(json.dumps(self.config), encoding="utf-8")
        path = self.root / "request.json"
        path.write_text(json.dumps(self.request, ensure_ascii=False), encoding="utf-8")
        return path

    def calls(self, name=None):
        """The stand-in's call log, optionally only the calls named `name`."""
        log = self.model_dir / "calls.jsonl"
        if not log.exists():
            return []
        entries = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
        return [e for e in entries if name is None or e["call"] == name]

    def report(self):
        return json.loads(self.report_path.read_text(encoding="utf-8"))

    def run_main(self, module, capsys):
        """Runs `module.main` on this job's request inside this process: the same
        job code the program runs, without starting an interpreter and torch
        again. Returns what the program's run would: status, stdout and stderr."""
        argv = ["--request", str(self.write())]
        capsys.readouterr()
        status = module.main(argv)
        out, err = capsys.readouterr()
        return subprocess.CompletedProcess(argv, status, out, err)

    def run_program(self, *args, env=None, timeout=120):
        """Runs the runner program on this job's request."""
        request = self.write()
        command = [str(self.program), *(args or ("--request", str(request)))]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **(env or {})))


class CadenceJob(SynthesisJob):
    """A CosyVoice3 job against the stand-in toolkit."""

    program = CADENCE_RUNNER

    def __init__(self, root):
        super().__init__(root, Path(root) / "model", {
            "repo_dir": str(COSYVOICE_TREE), "model_id": "cosyvoice3-test",
            "params": {"prompt_text": "Reference transcript."}})


@pytest.fixture
def cadence_job(tmp_path):
    return CadenceJob(tmp_path)


@pytest.fixture
def fresh_imports():
    """Keeps a job run in this process from leaking into the next test: the
    module search path is restored, and the toolkit modules the job imported
    (ours, from the stand-ins or a test's own folder) are forgotten, so the next
    job imports its toolkit again as a new process would."""
    saved_path = list(sys.path)
    saved_modules = set(sys.modules)
    yield
    sys.path[:] = saved_path
    job_trees = (str(STANDINS), tempfile.gettempdir())
    for name in set(sys.modules) - saved_modules:
        module = sys.modules[name]
        location = getattr(module, "__file__", None) or next(iter(getattr(module, "__path__", [])), "")
        if str(location).startswith(job_trees):
            del sys.modules[name]


@pytest.fixture
def cadence_module():
    from velmora_api.runners import cadence_runner

    return cadence_runner


@pytest.fixture
def run_in_process(cadence_module, fresh_imports, capsys):
    """job -> the outcome of the module's main on the job's request, run here."""
    return lambda job: job.run_main(cadence_module, capsys)


class ParlanceJob(SynthesisJob):
    """An IndexTTS1 job: the stand-in model sits two levels below a runtime
    root (runtime/models/index), where the runner looks for its environment."""

    program = PARLANCE_RUNNER

    def __init__(self, root):
        super().__init__(root, Path(root) / "runtime" / "models" / "index", {
            "repo_dir": str(INDEXTTS_TREE), "model_id": "indextts1-test",
            "params": {"fp16": False}})
        self.runtime_dir = self.root / "runtime"


@pytest.fixture
def parlance_job(tmp_path):
    return ParlanceJob(tmp_path)
