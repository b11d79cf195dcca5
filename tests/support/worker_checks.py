"""Checks of a synthesis runner module as the product's worker uses it, shared
by the runners' module tests."""

import shutil
import time

import pytest


def check_another_toolkit_folder_fails(module, job, tmp_path, toolkit, model_call, same_folder):
    """The process already imported the toolkit from the job's folder; a job
    with a second copy of it would silently run the first one's code, so it
    fails naming both folders. `same_folder` is the first folder in another
    spelling, which is still served (the kept runtime comes back)."""
    job.write()
    first = module.run_synthesis(job.request, time.time())
    copy = tmp_path / "second version"
    shutil.copytree(job.request["repo_dir"], copy, symlinks=True)
    with pytest.raises(RuntimeError) as raised:
        module.run_synthesis(dict(job.request, repo_dir=str(copy)), time.time(), first)
    assert str(raised.value) == (
        f"repo_dir {str(copy)!r} is not the folder this process imported the {toolkit} "
        f"toolkit from ({job.request['repo_dir']!r}); one process serves one toolkit folder")
    assert len(job.calls(model_call)) == 1
    assert module.run_synthesis(dict(job.request, repo_dir=same_folder), time.time(),
                                first) is first
