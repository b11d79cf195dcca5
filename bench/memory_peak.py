"""Peak memory of a 200-chunk CosyVoice3 job (3 s of 24 kHz audio per chunk)
in a worker process, above the process's size once the toolkit is imported and
the model loaded. Goal: at most 2.5 times the output audio's size.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/memory_peak.py
"""

import json
import os
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))

from runner_jobs import COSYVOICE_TREE, write_pcm_wav  # noqa: E402
from velmora_api.runners import cadence_runner  # noqa: E402

CHUNKS = 200
SECONDS_PER_CHUNK = 3.0
SAMPLE_RATE = 24000


def status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def main():
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        model = root / "model"
        model.mkdir()
        pieces = [f"Sentence number {i} of the memory bench, spoken in full!" for i in range(CHUNKS)]
        (model / "standin.json").write_text(json.dumps({
            "split_pieces": pieces, "seconds_per_item": SECONDS_PER_CHUNK,
            "sample_rate": SAMPLE_RATE, "speech": "zeros", "log": None}))
        request = {
            "repo_dir": str(COSYVOICE_TREE), "model_dir": str(model),
            "output_wav_path": str(root / "out" / "voice.wav"),
            "output_lip16k_wav_path": str(root / "out" / "lip.wav"),
            "report_path": str(root / "out" / "report.json"),
            "reference_audio_path": str(write_pcm_wav(root / "ref.wav")),
            "text": " ".join(pieces), "model_id": "bench",
            "params": {"prompt_text": "Bench."},
        }
        runtime = cadence_runner.CosyVoice3Runtime(request["repo_dir"], request["model_dir"],
                                                   fp16=True)
        base = status_kib("VmRSS")
        Path("/proc/self/clear_refs").write_text("5")  # resets the peak (VmHWM) to now
        started = time.time()
        cadence_runner.run_synthesis(request, started, runtime)
        elapsed = time.time() - started
        peak = status_kib("VmHWM")
        output_bytes = os.path.getsize(request["output_wav_path"])
        above = (peak - base) * 1024
        print(f"memory_peak: {CHUNKS} chunks x {SECONDS_PER_CHUNK} s at {SAMPLE_RATE} Hz, "
              f"output WAV {output_bytes / 2**20:.1f} MiB; base RSS {base / 1024:.1f} MiB; "
              f"peak above base {above / 2**20:.1f} MiB = {above / output_bytes:.2f} x output "
              f"(goal <= 2.5); job {elapsed:.2f} s")


if __name__ == "__main__":
    main()
