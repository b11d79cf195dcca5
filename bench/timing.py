"""Timing shared by the Python benchmarks under bench/."""

import gc
import time


def best_time(call, repeats):
    """Best wall-clock and best CPU seconds of `repeats` calls of `call()`, and
    its last result. The CPU time shows the work itself on a machine shared
    with other jobs."""
    best_wall = best_cpu = float("inf")
    result = None
    for _ in range(repeats):
        result = None
        gc.collect()
        wall, cpu = time.perf_counter(), time.process_time()
        result = call()
        best_cpu = min(best_cpu, time.process_time() - cpu)
        best_wall = min(best_wall, time.perf_counter() - wall)
    return best_wall, best_cpu, result
