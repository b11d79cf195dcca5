"""Text chunking through the Python binding, as the product's worker calls it:
split_synthesis_chunk_by_length on 1 MiB of text and
merge_short_synthesis_chunks on 100,000 pieces. Most of the time here is the
texts crossing between Python and C++, so a slower conversion shows at once.

Run with build/python on the path:
    PYTHONPATH=build/python /usr/bin/python3 bench/chunking_binding_bench.py
"""

import argparse

from timing import best_time
from velmora_api.runners import cadence_runner

SENTENCE = (
    "The quick brown fox jumps over the lazy dog, then rests; "
    "今天天气很好，我们一起去公园散步吧。Grüße aus Köln! "
)
MIB = 1 << 20


def make_text(size):
    repeats = size // len(SENTENCE) + 1
    return (SENTENCE * repeats)[:size]


def make_pieces(count):
    words = ["Hi.", "Yes,", "no", "maybe;", "好的。", "Bien!", "so", "and then"]
    return [words[i % len(words)] for i in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()

    text = make_text(MIB)
    pieces = make_pieces(100_000)
    cases = [
        ("split_synthesis_chunk_by_length, 1 MiB of text",
         lambda: cadence_runner.split_synthesis_chunk_by_length(text, 60)),
        ("merge_short_synthesis_chunks, 100,000 pieces",
         lambda: cadence_runner.merge_short_synthesis_chunks(pieces, "", None, 60)),
    ]
    for name, call in cases:
        wall, cpu, result = best_time(call, args.repeats)
        print(f"{name}: {wall * 1e3:.1f} ms wall, {cpu * 1e3:.1f} ms CPU "
              f"(best of {args.repeats}; {len(result)} chunks)")


if __name__ == "__main__":
    main()
