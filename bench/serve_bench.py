"""Twenty same-key jobs through one `--serve` session beside twenty one-job
runs of the same jobs, measured in the same run, for each runner.

The stand-in toolkits are set to behave like real ones in time: a model load
of LOAD_SECONDS and LOAD_SECONDS of sleep per inference call (standin.json
keys load_seconds and sleep_seconds). The toolkit's own time of a job is its
number of inference calls (from the stand-in's call log) times what that
sleep really takes on this machine (measured here).

Printed per runner:
- serve: the whole session, from starting the process to its exit;
- ideal: one load + 20 x toolkit time, with one load taken as the first job's
  time above its toolkit time and, for the synthesis runners, also as the
  first job's own import_runtime and model_load stages alone;
- ratio serve / ideal (goal: at most 1.05);
- per-job overhead above the toolkit time for jobs 2..20 (median), and the
  part of it outside the job itself (event to event minus the job's own
  elapsed_seconds; synthesis runners only) (goal: under 2 ms);
- one-shot: the 20 separate runs;
- cadence_runner only: for a warm job of 10 chunks with chunk files
  (chunk_audio_dir), the time from sending it to its first chunk event as a
  share of the time to its done event (median of CHUNKED_RUNS jobs; goal: at
  most 15%);
- cadence_runner only: the time from writing a {"cancel": id} line to the job's
  cancelled event (median of CANCEL_RUNS jobs; goal: under 100 ms), for a
  cancel sent once a chunk's inference has begun (right after its progress
  step): the whole wait, which holds the rest of that inference (at most
  INFERENCE_SECONDS, as the toolkit call is never cut short), and the part of
  it after the inference's end (its start, when its progress event was read,
  plus what the sleep really takes here), which is what the chunk boundary
  itself costs; and for a cancel while ffmpeg runs (a stand-in that hangs on
  the lip-sync copy until it is stopped).

Run with a built tree (VELMORA_BINARY_DIR, by default build/: the programs and its python/):
    /usr/bin/python3 bench/serve_bench.py [--jobs 20] [--runners cadence_runner ...]
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path
from tempfile import TemporaryDirectory

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from serve_kits import RUNNERS, ServeSession, job_line, make_kit  # noqa: E402

LOAD_SECONDS = 2.0
INFERENCE_SECONDS = 0.05
CHUNKED_RUNS = 5
CANCEL_RUNS = 5
# Ten sentences of 32 to 60 characters: the stand-in cuts at each full stop and
# each piece stays one synthesis chunk.
CHUNKED_TEXT = " ".join(f"Sentence number {n} of the benchmark, spoken on its own."
                        for n in range(1, 11))
INFERENCE_CALL = {"cadence_runner": "inference_zero_shot", "parlance_runner": "infer",
                  "scribe_runner": "generate"}


def sleep_seconds(seconds, samples=20):
    """What time.sleep(seconds) really takes here (median): the stand-in's
    toolkit time, which a loaded machine stretches beyond the nominal."""
    taken = []
    for _ in range(samples):
        started = time.perf_counter()
        time.sleep(seconds)
        taken.append(time.perf_counter() - started)
    return statistics.median(taken)


def inference_calls(kit, runner):
    folder = kit.models["a"] if runner == "scribe_runner" else kit.jobs["a"].model_dir
    log = folder / "calls.jsonl"
    return sum(json.loads(line)["call"] == INFERENCE_CALL[runner]
               for line in log.read_text(encoding="utf-8").splitlines())


def serve_run(kit, runner, jobs):
    """(session seconds, per-job seconds, per-job reports, inference calls)."""
    requests = [kit.request("a", f"serve{n}") for n in range(jobs)]
    started = time.perf_counter()
    session = ServeSession(kit)
    try:
        job_seconds = []
        for n, request in enumerate(requests):
            sent = time.perf_counter()
            session.send(job_line(n, request))
            end = session.until_end_of(n)[-1]
            job_seconds.append(time.perf_counter() - sent)
            assert end["event"] == "done", (end, session.stderr())
        assert session.finish()[0] == 0, session.stderr()
    finally:
        session.close()
    total = time.perf_counter() - started
    reports = [json.loads(Path(r["report_path"]).read_text(encoding="utf-8")) for r in requests]
    return total, job_seconds, reports, inference_calls(kit, runner)


def first_chunk_share(kit):
    """(chunk count, median seconds from sending a warm chunked job to its first
    chunk event, median seconds to its done event)."""
    session = ServeSession(kit)
    firsts, dones, counts = [], [], set()
    try:
        session.send(job_line("warm", kit.request("a", "warm")))
        assert session.until_end_of("warm")[-1]["event"] == "done", session.stderr()
        for n in range(CHUNKED_RUNS):
            request = kit.request("a", f"chunked{n}")
            request.update(text=CHUNKED_TEXT,
                           chunk_audio_dir=str(kit.root / "out" / f"chunked{n}" / "chunks"))
            sent = time.perf_counter()
            session.send(job_line(n, request))
            first = None
            while True:
                event = session.event()
                if event["event"] == "chunk" and first is None:
                    first = time.perf_counter() - sent
                    counts.add(event["count"])
                if event["event"] in ("done", "failed"):
                    assert event["event"] == "done", (event, session.stderr())
                    break
            dones.append(time.perf_counter() - sent)
            firsts.append(first)
        assert session.finish()[0] == 0, session.stderr()
    finally:
        session.close()
    count, = counts
    return count, statistics.median(firsts), statistics.median(dones)


def hanging_ffmpeg(root):
    """A stand-in ffmpeg: copies the reference, then writes its pid to
    ffmpeg.pid and sleeps on the lip-sync copy until it is stopped."""
    path = Path(root) / "hanging ffmpeg" / "ffmpeg"
    path.parent.mkdir(parents=True, exist_ok=True)
    pid = path.parent / "ffmpeg.pid"
    path.write_text('#!/bin/sh\ncase "${12}" in *reference_prompt.wav) cp "$5" "${12}"; exit 0;; esac\n'
                    f'echo $$ > "{pid}.part" && mv "{pid}.part" "{pid}"\nexec sleep 60\n')
    path.chmod(0o755)
    return path, pid


def cancel_latencies(kit):
    """(median seconds from writing the cancel line to the cancelled event for
    a cancel during a chunk's inference, the part of it after the inference's
    end, the same wait for a cancel while ffmpeg runs)."""
    ffmpeg, pid = hanging_ffmpeg(kit.root)
    inference = sleep_seconds(INFERENCE_SECONDS)
    session = ServeSession(kit)
    mid_chunk, boundary, during_ffmpeg = [], [], []

    def cancel(job_id):
        """(when the cancel line was written, when its cancelled event came)."""
        sent = time.perf_counter()
        session.send(json.dumps({"cancel": job_id}) + "\n")
        while True:
            event = session.event()
            if event["id"] == job_id and event["event"] != "progress":
                break
        assert event["event"] == "cancelled", (event, session.stderr())
        return sent, time.perf_counter()

    try:
        session.send(job_line("warm", kit.request("a", "warm")))
        assert session.until_end_of("warm")[-1]["event"] == "done", session.stderr()
        for n in range(CANCEL_RUNS):
            request = kit.request("a", f"cancel_chunks{n}")
            request.update(text=CHUNKED_TEXT,
                           chunk_audio_dir=str(kit.root / "out" / f"cancel_chunks{n}" / "chunks"))
            session.send(job_line(f"chunks{n}", request))
            while session.event()["event"] != "chunk":
                pass
            # The next chunk's progress step comes right before its inference.
            assert session.event()["event"] == "progress"
            inference_began = time.perf_counter()
            sent, answered = cancel(f"chunks{n}")
            mid_chunk.append(answered - sent)
            boundary.append(answered - max(sent, inference_began + inference))
            request = kit.request("a", f"cancel_ffmpeg{n}")
            request["ffmpeg_exe"] = str(ffmpeg)
            pid.unlink(missing_ok=True)
            session.send(job_line(f"ffmpeg{n}", request))
            while not pid.exists():
                assert session.process.poll() is None, session.stderr()
                time.sleep(0.005)
            sent, answered = cancel(f"ffmpeg{n}")
            during_ffmpeg.append(answered - sent)
        assert session.finish()[0] == 0, session.stderr()
    finally:
        session.close()
    return tuple(statistics.median(runs) for runs in (mid_chunk, boundary, during_ffmpeg))


def one_shot_runs(kit, runner, jobs):
    total = 0.0
    for n in range(jobs):
        request = kit.request("a", f"once{n}")
        path = kit.root / f"once{n}.json"
        path.write_text(json.dumps(request, ensure_ascii=False), encoding="utf-8")
        command = [*kit.command[:-1], "--request", str(path)]
        started = time.perf_counter()
        result = subprocess.run(command, capture_output=True, env=kit.env, cwd=kit.cwd)
        total += time.perf_counter() - started
        assert result.returncode == 0, result.stderr.decode()
    return total


def bench(runner, jobs, root):
    kit = make_kit(runner, root)
    kit.configure("a", load_seconds=LOAD_SECONDS, sleep_seconds=INFERENCE_SECONDS,
                  seconds_per_item=0.05)
    serve_total, job_seconds, reports, calls = serve_run(kit, runner, jobs)
    toolkit = calls / jobs * sleep_seconds(INFERENCE_SECONDS)
    # One load: what the first job paid above its toolkit time (imports, the
    # load, first-use warm-ups); for the synthesis runners also their own
    # import_runtime and model_load stages alone.
    loads = {"first job above toolkit time": job_seconds[0] - toolkit}
    if "timings" in reports[0]:
        timings = reports[0]["timings"]
        loads["import and load stages"] = (timings["import_runtime_seconds"] +
                                           timings["model_load_seconds"])
        outside = [s - r["elapsed_seconds"] for s, r in zip(job_seconds[1:], reports[1:])]
    else:
        outside = None
    overhead = statistics.median(s - toolkit for s in job_seconds[1:])
    one_shot = one_shot_runs(kit, runner, jobs)
    print(f"{runner}: {jobs} jobs, toolkit time {toolkit * 1000:.1f} ms per job")
    print(f"  serve    {serve_total:8.3f} s (process start to exit)")
    for name, load in loads.items():
        ideal = load + jobs * toolkit
        print(f"  one load {load:.3f} s ({name}): ideal {ideal:.3f} s, "
              f"ratio {serve_total / ideal:.3f}")
    print(f"  per-job overhead above toolkit time (median of jobs 2..{jobs}): "
          f"{overhead * 1000:.2f} ms")
    if outside is not None:
        print(f"  of which outside the job itself (median): "
              f"{statistics.median(outside) * 1000:.2f} ms")
    print(f"  one-shot {one_shot:8.3f} s   ({one_shot / serve_total:.1f}x the serve session)")
    if runner == "cadence_runner":
        count, first, done = first_chunk_share(kit)
        print(f"  warm {count}-chunk job with chunk files (median of {CHUNKED_RUNS}): first chunk "
              f"event {first * 1000:.1f} ms, done {done * 1000:.1f} ms, "
              f"share {first / done:.1%} (goal: at most 15%)")
        mid_chunk, boundary, during_ffmpeg = cancel_latencies(kit)
        print(f"  cancel line to cancelled event (median of {CANCEL_RUNS}; goal: under 100 ms): "
              f"during a chunk's {INFERENCE_SECONDS * 1000:.0f} ms inference "
              f"{mid_chunk * 1000:.1f} ms, of which after it, at the chunk boundary, "
              f"{boundary * 1000:.1f} ms; during ffmpeg {during_ffmpeg * 1000:.1f} ms")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=20)
    parser.add_argument("--runners", nargs="+", choices=RUNNERS, default=RUNNERS)
    args = parser.parse_args()
    for runner in args.runners:
        with TemporaryDirectory(prefix="serve-bench-") as root:
            bench(runner, args.jobs, root)


if __name__ == "__main__":
    main()
