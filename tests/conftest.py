"""Shared pytest fixtures: CosyVoice3 jobs against the stand-in toolkit."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[1]
BINARY_DIR = Path(os.environ.get("VELMORA_BINARY_DIR", SOURCE_DIR / "build"))
STANDINS = SOURCE_DIR / "tests" / "fixtures" / "standins"
COSYVOICE_TREE = STANDINS / "cosyvoice3"
CADENCE_RUNNER = BINARY_DIR / "bin" / "cadence_runner"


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


class CadenceJob:
    """One job's folder: a stand-in model directory, a reference recording and
    a request whose outputs go to out/. Tests change `request` or `config`."""

    def __init__(self, root):
        self.root = Path(root)
        self.model_dir = self.root / "model"
        self.model_dir.mkdir()
        self.out_dir = self.root / "out"
        self.reference = write_pcm_wav(self.root / "reference.wav")
        self.config = {"seconds_per_item": 0.05}
        self.request = {
            "repo_dir": str(COSYVOICE_TREE),
            "model_dir": str(self.model_dir),
            "output_wav_path": str(self.out_dir / "voice.wav"),
            "output_lip16k_wav_path": str(self.out_dir / "voice_lip16k.wav"),
            "report_path": str(self.out_dir / "report.json"),
            "reference_audio_path": str(self.reference),
            "text": "Hello there, this is a test.",
            "model_id": "cosyvoice3-test",
            "params": {"prompt_text": "Reference transcript."},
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

    def run_program(self, *args, env=None, timeout=120):
        """Runs the cadence_runner program on this job's request."""
        request = self.write()
        command = [str(CADENCE_RUNNER), *(args or ("--request", str(request)))]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **(env or {})))


@pytest.fixture
def cadence_job(tmp_path):
    return CadenceJob(tmp_path)


@pytest.fixture
def cadence_module():
    from velmora_api.runners import cadence_runner

    return cadence_runner


INDEXTTS_TREE = STANDINS / "indextts1"
PARLANCE_RUNNER = BINARY_DIR / "bin" / "parlance_runner"


class ParlanceJob:
    """One IndexTTS1 job's folder: a runtime root holding the stand-in model
    two levels down (runtime/models/index), a reference recording and a
    request whose outputs go to out/. Tests change `request` or `config`."""

    def __init__(self, root):
        self.root = Path(root)
        self.runtime_dir = self.root / "runtime"
        self.model_dir = self.runtime_dir / "models" / "index"
        self.model_dir.mkdir(parents=True)
        self.out_dir = self.root / "out"
        self.reference = write_pcm_wav(self.root / "reference.wav")
        self.config = {"seconds_per_item": 0.05}
        self.request = {
            "repo_dir": str(INDEXTTS_TREE),
            "model_dir": str(self.model_dir),
            "output_wav_path": str(self.out_dir / "voice.wav"),
            "output_lip16k_wav_path": str(self.out_dir / "voice_lip16k.wav"),
            "report_path": str(self.out_dir / "report.json"),
            "reference_audio_path": str(self.reference),
            "text": "Hello there, this is a test.",
            "model_id": "indextts1-test",
            "params": {"fp16": False},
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
        log = self.model_dir / "calls.jsonl"
        if not log.exists():
            return []
        entries = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
        return [e for e in entries if name is None or e["call"] == name]

    def report(self):
        return json.loads(self.report_path.read_text(encoding="utf-8"))

    def run_program(self, *args, env=None, timeout=120):
        """Runs the parlance_runner program on this job's request."""
        request = self.write()
        command = [str(PARLANCE_RUNNER), *(args or ("--request", str(request)))]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, **(env or {})))


@pytest.fixture
def parlance_job(tmp_path):
    return ParlanceJob(tmp_path)
