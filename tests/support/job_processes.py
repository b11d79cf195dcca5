"""Runner programs as processes the tests start and watch: a stand-in ffmpeg
script, waits that give up when the program ends first, and the temporaries a
job leaves behind."""

import re
import subprocess
import time
from pathlib import Path


def fake_ffmpeg(folder, body, dir_name="bin"):
    """An executable shell script standing in for ffmpeg, at
    folder/dir_name/ffmpeg, that runs `body`."""
    path = Path(folder) / dir_name / "ffmpeg"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


def process_ended(pid):
    """Gone, or a zombie that PID 1 of a container may never reap."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def wait_for(condition, process, seconds=60):
    """Waits until `condition()` holds; fails when `process` ends first or
    `seconds` pass."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.02)


def start(job, **kwargs):
    """Starts the job's runner program on its request, its output piped."""
    return subprocess.Popen([str(job.program), "--request", str(job.write())],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


# A file written through a temporary beside it (ffmpeg's copies among them)
# is named ".copy-<process id>-<number>.tmp" while it is written.
TEMPORARY_NAME = re.compile(r"\.copy-\d+-\d+\.tmp")


def any_temporary(text):
    """`text` with each temporary's name as ".copy-PID-N.tmp", so that a test
    can say exactly where one is named (see temporary_in)."""
    return TEMPORARY_NAME.sub(".copy-PID-N.tmp", text)


def temporary_in(folder):
    """The path any_temporary shows for a temporary in `folder`."""
    return str(Path(folder) / ".copy-PID-N.tmp")


def temporaries(folder):
    """The names of the temporary files (*.tmp) anywhere below `folder`."""
    return sorted(p.name for p in Path(folder).rglob("*.tmp"))
