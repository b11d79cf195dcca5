"""Peak memory of a `--serve` session that alternates between two model keys
for twenty jobs, beside a session that loads one model, for each runner. The
stand-in models hold MODEL_MEGABYTES each (standin.json key model_megabytes),
so a model kept after a key change shows in the peak. Goal: alternating stays
within 1.2 times the one-model peak.

Run with a built tree (VELMORA_BINARY_DIR, by default build/):
    /usr/bin/python3 bench/serve_memory.py [--jobs 20]
"""

import argparse
import sys
from pathlib import Path
from tempfile import TemporaryDirectory

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from serve_kits import MODEL_MEGABYTES, RUNNERS, make_kit, peak_after  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=20)
    args = parser.parse_args()
    print(f"{'runner':<16}{'one model MiB':>15}{'alternating MiB':>17}{'ratio':>8}")
    for runner in RUNNERS:
        with TemporaryDirectory() as root:
            kit = make_kit(runner, Path(root))
            for key in ("a", "b"):
                kit.configure(key, model_megabytes=MODEL_MEGABYTES)
            one = peak_after(kit, ["a"])
            alternating = peak_after(kit, ["a", "b"] * (args.jobs // 2))
        print(f"{runner:<16}{one / 1024:>15.0f}{alternating / 1024:>17.0f}{alternating / one:>8.3f}")


if __name__ == "__main__":
    main()
