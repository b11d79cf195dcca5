"""The jobs the tests run, one kind a runner, against the stand-in toolkits:
CosyVoice3 and IndexTTS1 synthesis jobs (a model folder, a reference
recording, a request) and FunASR jobs (a project root whose ASR environment
holds the stand-in FunASR), with where the sources and the built programs are."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
BINARY_DIR = Path(os.environ.get("VELMORA_BINARY_DIR", SOURCE_DIR / "build")).resolve()
STANDINS = SOURCE_DIR / "tests" / "fixtures" / "standins"
COSYVOICE_TREE = STANDINS / "cosyvoice3"
CADENCE_RUNNER = BINARY_DIR / "bin" / "cadence_runner"
INDEXTTS_TREE = STANDINS / "indextts1"
PARLANCE_RUNNER = BINARY_DIR / "bin" / "parlance_runner"
ASR_STANDINS = STANDINS / "asr_site_packages"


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


class ParlanceJob(SynthesisJob):
    """An IndexTTS1 job: the stand-in model sits two levels below a runtime
    root (runtime/models/index), where the runner looks for its environment."""

    program = PARLANCE_RUNNER

    def __init__(self, root):
        super().__init__(root, Path(root) / "runtime" / "models" / "index", {
            "repo_dir": str(INDEXTTS_TREE), "model_id": "indextts1-test",
            "params": {"fp16": False}})
        self.runtime_dir = self.root / "runtime"


# What a FunASR job writes with the stand-in's default recognition result.
SCRIBE_REPORT = """{
  "engine": "funasr",
  "language": "zh",
  "transcript_text": "你好，世界。今天天气很好。",
  "segments": [
    {
      "start_seconds": 0.38,
      "end_seconds": 1.3,
      "text": "你好，世界。"
    },
    {
      "start_seconds": 1.58,
      "end_seconds": 2.98,
      "text": "今天天气很好。"
    }
  ],
  "warnings": []
}"""


class ScribeJob:
    """A project root with the stand-in FunASR (and torch) in its ASR environment,
    three model folders, an audio file and a request writing its report to
    reports/report.json. Tests change `request` or `config` before running."""

    def __init__(self, base, with_funasr=True, with_torch=True):
        self.base = Path(base)
        self.root = self.base / "project"
        self.packages = self.root / "runtime" / "envs" / "windows" / "asr" / "Lib" / "site-packages"
        self.packages.mkdir(parents=True)
        if with_funasr:
            shutil.copytree(ASR_STANDINS / "funasr", self.packages / "funasr")
        if with_torch:
            shutil.copytree(ASR_STANDINS / "torch", self.packages / "torch")
        self.torch_log = self.base / "torch.log"
        self.config = {}
        self.request = {}
        for key, name in (("model_path", "paraformer"), ("vad_model_path", "vad"),
                          ("punc_model_path", "punc")):
            (self.base / name).mkdir()
            self.request[key] = str(self.base / name)
        self.audio = self.base / "clip.wav"
        self.audio.write_bytes(b"RIFF0000WAVE")
        self.request.update({"audio_path": str(self.audio), "device": "cpu",
                             "report_path": str(self.base / "reports" / "report.json")})

    @property
    def report_path(self):
        return Path(self.request["report_path"])

    def write_request(self, text=None, bom=False):
        (self.base / "paraformer" / "standin.json").write_text(json.dumps(self.config),
                                                               encoding="utf-8")
        path = self.base / "request.json"
        if text is None:
            text = json.dumps(self.request, ensure_ascii=False)
        path.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode("utf-8"))
        return path

    def run(self, *args, env=None, bom=False):
        if not args:
            args = ("--request", str(self.write_request(bom=bom)))
        environment = dict(os.environ, VELMORA_PROJECT_ROOT=str(self.root),
                           VELMORA_STANDIN_TORCH_LOG=str(self.torch_log),
                           PYTHONPATH=str(BINARY_DIR / "python"), **(env or {}))
        environment.pop("VELMORA_STANDIN_CUDA", None)
        environment.update(env or {})
        return subprocess.run([sys.executable, "-m", "scribe_runner", *args], capture_output=True,
                              text=True, timeout=120, env=environment, cwd=self.base)

    def calls(self, name):
        log = self.base / "paraformer" / "calls.jsonl"
        entries = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
        return [e for e in entries if e["call"] == name]

    def report(self):
        return json.loads(self.report_path.read_text(encoding="utf-8"))

    def torch_imported(self):
        return self.torch_log.exists()
