"""Shared pytest fixtures: CosyVoice3 and IndexTTS1 jobs against the stand-in
toolkits (the job classes themselves are in tests/support/runner_jobs.py)."""

import sys
import tempfile

import pytest

from runner_jobs import STANDINS, CadenceJob, ParlanceJob


@pytest.fixture
def cadence_job(tmp_path):
    return CadenceJob(tmp_path)


@pytest.fixture
def fresh_imports():
    """Keeps a job run in this process from leaking into the next test: the
    module search path is restored, and the toolkit modules the job imported
    (ours, from the stand-ins or a test's own folder) are forgotten, so the next
    job imports its toolkit again as a new process would."""
    saved_path = list(sys.path)
    saved_modules = set(sys.modules)
    yield
    sys.path[:] = saved_path
    job_trees = (str(STANDINS), tempfile.gettempdir())
    for name in set(sys.modules) - saved_modules:
        module = sys.modules[name]
        location = getattr(module, "__file__", None) or next(iter(getattr(module, "__path__", [])), "")
        if str(location).startswith(job_trees):
            del sys.modules[name]


@pytest.fixture
def cadence_module():
    from velmora_api.runners import cadence_runner

    return cadence_runner


@pytest.fixture
def run_in_process(cadence_module, fresh_imports, capsys):
    """job -> the outcome of the module's main on the job's request, run here."""
    return lambda job: job.run_main(cadence_module, capsys)


@pytest.fixture
def parlance_job(tmp_path):
    return ParlanceJob(tmp_path)
