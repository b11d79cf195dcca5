"""Formatting one recognition record with 1,000,000 timestamp pairs and its
1,000,000-character text through scribe_runner.format_segments, beside the same
rules written in plain Python, measured in the same run.

Run with build/python on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/result_format_bench.py
"""

import argparse
import sys
from pathlib import Path

import scribe_runner
from timing import best_time

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
import plain_result_format  # noqa: E402

CHARACTERS = "你好世界今天天气很好我们一起去公园散步吧"


def make_record(pairs):
    text = "".join(CHARACTERS[i % len(CHARACTERS)] for i in range(pairs))
    timestamp = [[i * 120 + 30, i * 120 + 110] for i in range(pairs)]
    return {"key": "bench", "text": text, "timestamp": timestamp}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    record = make_record(args.pairs)
    plain_repeats = max(1, args.repeats // 2)
    module_wall, module_cpu, module_result = best_time(
        lambda: scribe_runner.format_segments(record), args.repeats)
    plain_wall, plain_cpu, plain_result = best_time(
        lambda: plain_result_format.format_segments(record), plain_repeats)
    if module_result != plain_result:
        sys.exit("format_segments and the plain-Python rules disagree")
    words = len(module_result[0]["words"])
    print(f"format_segments, {args.pairs} pairs, {words} words "
          f"(best of {args.repeats} and {plain_repeats} runs):")
    print(f"  scribe_runner  wall {module_wall:.3f} s  cpu {module_cpu:.3f} s")
    print(f"  plain Python   wall {plain_wall:.3f} s  cpu {plain_cpu:.3f} s")
    print(f"  speed-up       wall {plain_wall / module_wall:.1f}x  cpu {plain_cpu / module_cpu:.1f}x")


if __name__ == "__main__":
    main()
