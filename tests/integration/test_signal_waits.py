"""Ctrl+C and SIGTERM while a runner waits on something that may never come:
a FIFO at the report path that nobody opens, a serve client that stops
reading the events, a request_path FIFO that nobody writes. Each wait ends
at once with the runner's documented status and leaves no temporary file."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import termios
from pathlib import Path

import pytest

from job_processes import temporaries, wait_for
from runner_jobs import BINARY_DIR, CadenceJob, ParlanceJob, ScribeJob
from serve_kits import RUNNERS, job_line, make_kit

# Generous: a wait that the signal does not end lasts until the test gives up.
END_TIMEOUT = 10


def tasks_waiting_in(pid, kernel_function):
    """Whether a thread of `pid` sleeps in `kernel_function` (its wchan)."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if (task / "wchan").read_text().split(".")[0] == kernel_function:
                return True
        except OSError:
            pass
    return False


def holds_open(pid, path):
    """Whether `pid` has `path` open."""
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            if os.readlink(fd) == str(path):
                return True
        except OSError:
            pass
    return False


def wait_until(condition, process):
    return wait_for(condition, process, seconds=180)


# (signal, status of the synthesis programs and of every serve session)
SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143)]


def start_one_job(runner, tmp_path):
    """The runner started on a job whose report path is a FIFO nobody opens:
    (process, report path, folder for temporaries)."""
    if runner == "scribe_runner":
        job = ScribeJob(tmp_path)
        job.report_path.parent.mkdir()
        os.mkfifo(job.report_path)
        environment = dict(os.environ, VELMORA_PROJECT_ROOT=str(job.root),
                           PYTHONPATH=str(BINARY_DIR / "python"))
        command = [sys.executable, "-m", "scribe_runner", "--request", str(job.write_request())]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=environment, cwd=job.base)
        return process, job.report_path, job.base
    job = {"cadence_runner": CadenceJob, "parlance_runner": ParlanceJob}[runner](tmp_path)
    job.out_dir.mkdir()
    os.mkfifo(job.report_path)
    process = subprocess.Popen([str(job.program), "--request", str(job.write())],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return process, job.report_path, job.root


# scribe_runner's one-job program ends as Python does: Ctrl+C by the signal
# after the traceback, SIGTERM by the signal itself.
ONE_JOB_CASES = [
    ("cadence_runner", signal.SIGINT, 130, "KeyboardInterrupt"),
    ("cadence_runner", signal.SIGTERM, 143, None),
    ("parlance_runner", signal.SIGINT, 130, "KeyboardInterrupt"),
    ("parlance_runner", signal.SIGTERM, 143, None),
    ("scribe_runner", signal.SIGINT, -signal.SIGINT, "KeyboardInterrupt"),
    ("scribe_runner", signal.SIGTERM, -signal.SIGTERM, None),
]


@pytest.mark.parametrize("runner, sig, status, last_line", ONE_JOB_CASES,
                         ids=[f"{c[0]}-{c[1].name}" for c in ONE_JOB_CASES])
def test_a_signal_ends_the_wait_for_a_report_fifos_reader(tmp_path, runner, sig, status,
                                                          last_line):
    process, report, root = start_one_job(runner, tmp_path)
    try:
        wait_until(lambda: tasks_waiting_in(process.pid, "wait_for_partner"), process)
        process.send_signal(sig)
        assert process.wait(timeout=END_TIMEOUT) == status
        stderr = process.stderr.read()
        if last_line is None:
            assert "failed" not in stderr, stderr
        else:
            assert stderr.splitlines()[-1] == last_line, stderr
        assert report.is_fifo()
        assert temporaries(root) == []
    finally:
        process.kill()
        process.wait()


class Session:
    """A `--serve` process whose events the test reads only at the end."""

    def __init__(self, kit):
        self.kit = kit
        self.process = subprocess.Popen(kit.command, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=kit.env, cwd=kit.cwd)

    def send(self, text):
        self.process.stdin.write(text.encode("utf-8"))
        self.process.stdin.flush()

    def unread_output(self):
        count = bytearray(4)
        fcntl.ioctl(self.process.stdout.fileno(), termios.FIONREAD, count)
        return int.from_bytes(count, sys.byteorder)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.fixture(params=RUNNERS)
def kit(request, tmp_path):
    return make_kit(request.param, tmp_path)


@pytest.mark.parametrize("sig, status", SIGNALS, ids=[s.name for s, _ in SIGNALS])
def test_a_signal_ends_an_event_write_that_the_client_does_not_read(kit, sig, status):
    session = Session(kit)
    try:
        capacity = fcntl.fcntl(session.process.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        # Each refused line is answered by an event of about a hundred bytes.
        # The input is all there, so a server asleep with the pipe half full
        # is blocked writing an event.
        session.send("not json\n" * (3 * capacity // 100))
        wait_until(lambda: session.unread_output() >= capacity // 2
                   and (tasks_waiting_in(session.process.pid, "pipe_write")
                        or tasks_waiting_in(session.process.pid, "poll_schedule_timeout")),
                   session.process)
        session.process.send_signal(sig)
        assert session.process.wait(timeout=END_TIMEOUT) == status
        output = session.process.stdout.read().decode("utf-8")
        # Every event that got out is whole.
        assert output.endswith("\n")
        assert all(line.startswith("{") and line.endswith("}") for line in output.splitlines())
    finally:
        session.close()


@pytest.mark.parametrize("sig, status", SIGNALS, ids=[s.name for s, _ in SIGNALS])
def test_a_signal_ends_the_wait_for_a_request_fifos_writer(kit, sig, status):
    fifo = kit.root / "request-fifo.json"
    os.mkfifo(fifo)
    session = Session(kit)
    try:
        session.send(job_line("fifo", request_path=fifo))
        wait_until(lambda: tasks_waiting_in(session.process.pid, "wait_for_partner")
                   or holds_open(session.process.pid, fifo), session.process)
        session.process.send_signal(sig)
        assert session.process.wait(timeout=END_TIMEOUT) == status
        session.process.stdin.close()
        output = session.process.stdout.read().decode("utf-8")
        events = [json.loads(line) for line in output.splitlines()]
        assert [(e["id"], e["event"], e["status"]) for e in events] == [("fifo", "failed", status)]
        assert temporaries(kit.root) == []
    finally:
        session.close()
