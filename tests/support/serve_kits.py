"""Serve sessions of the three runners against the stand-in toolkits.

A kit makes requests for two model keys ("a" and "b"), configures each key's
stand-in model and counts its loads through the stand-in's call log; a
ServeSession drives one `--serve` process line by line."""

import json
import os
import select
import subprocess
import sys
import time
from pathlib import Path

from runner_jobs import BINARY_DIR, CadenceJob, ParlanceJob, ScribeJob

KEYS = ("a", "b")


class SynthesisKit:
    """cadence_runner or parlance_runner: one stand-in job folder per key."""

    def __init__(self, root, job_class, load_call):
        self.root = Path(root)
        self.jobs = {key: job_class(self.root / key) for key in KEYS}
        self.load_call = load_call
        self.command = [str(job_class.program), "--serve"]
        self.env = dict(os.environ)
        self.cwd = self.root
        for job in self.jobs.values():
            job.write()

    def configure(self, key, **config):
        job = self.jobs[key]
        job.config.update(config)
        job.write()

    def request(self, key, name):
        request = dict(self.jobs[key].request)
        out = self.root / "out" / name
        request.update(output_wav_path=str(out / "voice.wav"),
                       output_lip16k_wav_path=str(out / "voice_lip16k.wav"),
                       report_path=str(out / "report.json"))
        return request

    def calls(self, key, name):
        return self.jobs[key].calls(name)

    def loads(self, key):
        return len(self.calls(key, self.load_call))


class ScribeKit:
    """python3 -m scribe_runner: one project root, a Paraformer folder per key."""

    load_call = "AutoModel"

    def __init__(self, root):
        self.job = ScribeJob(root)
        self.root = self.job.base
        self.models = {"a": self.root / "paraformer", "b": self.root / "paraformer_b"}
        self.models["b"].mkdir()
        self.config = {key: {} for key in KEYS}
        self.command = [sys.executable, "-m", "scribe_runner", "--serve"]
        self.env = dict(os.environ, VELMORA_PROJECT_ROOT=str(self.job.root),
                        PYTHONPATH=str(BINARY_DIR / "python"))
        self.env.pop("VELMORA_STANDIN_CUDA", None)
        self.cwd = self.root

    def configure(self, key, **config):
        self.config[key].update(config)
        (self.models[key] / "standin.json").write_text(json.dumps(self.config[key]),
                                                       encoding="utf-8")

    def request(self, key, name):
        request = dict(self.job.request)
        request.update(model_path=str(self.models[key]),
                       report_path=str(self.root / "out" / name / "report.json"))
        return request

    def calls(self, key, name):
        log = self.models[key] / "calls.jsonl"
        if not log.exists():
            return []
        entries = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
        return [entry for entry in entries if entry["call"] == name]

    def loads(self, key):
        return len(self.calls(key, self.load_call))


# The toolkit call that runs inference, per load call.
INFERENCE_CALL = {"AutoModel": "inference_zero_shot", "IndexTTS": "infer"}


def inference_call(kit):
    return "generate" if isinstance(kit, ScribeKit) else INFERENCE_CALL[kit.load_call]


def make_kit(runner, root):
    if runner == "cadence_runner":
        return SynthesisKit(root, CadenceJob, "AutoModel")
    if runner == "parlance_runner":
        return SynthesisKit(root, ParlanceJob, "IndexTTS")
    return ScribeKit(root)


RUNNERS = ["cadence_runner", "parlance_runner", "scribe_runner"]
FAILURE_PREFIX = {"cadence_runner": "CosyVoice3 runner failed: ",
                  "parlance_runner": "IndexTTS1 runner failed: ",
                  "scribe_runner": "FunASR failed: "}


def job_line(job_id, request=None, request_path=None):
    line = {"id": job_id}
    if request_path is not None:
        line["request_path"] = str(request_path)
    else:
        line["request"] = request
    return json.dumps(line, ensure_ascii=False) + "\n"


class ServeSession:
    """One `--serve` process: lines go in one by one, events come out parsed."""

    def __init__(self, kit, timeout=120):
        self.timeout = timeout
        self.stderr_path = kit.root / f"serve-stderr-{time.monotonic_ns()}.txt"
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(kit.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self._stderr, env=kit.env, cwd=kit.cwd)
        self._pending = b""

    def send(self, text):
        self.process.stdin.write(text.encode("utf-8"))
        self.process.stdin.flush()

    def event(self):
        """The next event line, parsed (a line that is not JSON fails the test)."""
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            assert left > 0, "no event in time; stderr: " + self.stderr()
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                assert chunk, "output ended; stderr: " + self.stderr()
                self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return json.loads(line.decode("utf-8"))

    def until_end_of(self, job_id):
        """Events up to and including the job's done or failed event."""
        events = []
        while True:
            events.append(self.event())
            if events[-1]["id"] == job_id and events[-1]["event"] in ("done", "failed"):
                return events

    def finish(self):
        """Closes the input; returns (status, the rest of the output)."""
        self.process.stdin.close()
        rest = self.process.stdout.read()
        status = self.process.wait(timeout=self.timeout)
        self._stderr.close()
        return status, self._pending + rest

    def peak_rss_kib(self):
        """The process's peak resident size so far (VmHWM)."""
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        raise AssertionError("no VmHWM")

    def stderr(self):
        self._stderr.flush()
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._stderr.close()


def run_session(kit, text, timeout=120):
    """Feeds `text` at once and closes the input: (status, events, stderr)."""
    process = subprocess.run(kit.command, input=text.encode("utf-8"), capture_output=True,
                             env=kit.env, cwd=kit.cwd, timeout=timeout)
    events = [json.loads(line) for line in process.stdout.decode("utf-8").splitlines()]
    return process.returncode, events, process.stderr.decode("utf-8", errors="replace")


# What a memory-measuring session's stand-in models hold each (standin.json
# key model_megabytes): enough that a model kept too long shows in the peak.
MODEL_MEGABYTES = 300


def peak_after(kit, keys):
    """Runs one job per key in one session; the session's peak resident KiB."""
    session = ServeSession(kit)
    try:
        for n, key in enumerate(keys):
            session.send(job_line(n, kit.request(key, f"job{n}")))
            end = session.until_end_of(n)[-1]
            assert end["event"] == "done", (end, session.stderr())
        peak = session.peak_rss_kib()
        assert session.finish()[0] == 0, session.stderr()
        return peak
    finally:
        session.close()
