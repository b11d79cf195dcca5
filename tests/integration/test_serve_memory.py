"""A serve session that alternates between two model keys releases each model
before loading the next: its peak memory stays near that of a session that
loaded one model. The stand-in models hold a sizeable buffer (model_megabytes),
so a model that stays referenced shows in the peak. Six jobs show a model kept
after a key change as well as more would; bench/serve_memory.py measures the
peak over twenty."""

import pytest

from serve_kits import MODEL_MEGABYTES, RUNNERS, make_kit, peak_after

JOBS = 6


@pytest.mark.parametrize("runner", RUNNERS)
def test_alternating_two_keys_keeps_the_peak_near_one_loaded_model(runner, tmp_path):
    kit = make_kit(runner, tmp_path)
    for key in ("a", "b"):
        kit.configure(key, model_megabytes=MODEL_MEGABYTES)
    one_model = peak_after(kit, ["a"])
    alternating = peak_after(kit, ["a", "b"] * (JOBS // 2))
    assert (kit.loads("a"), kit.loads("b")) == (1 + JOBS // 2, JOBS // 2)
    # Two models at once would add MODEL_MEGABYTES (well over 1.2 times here).
    assert one_model > MODEL_MEGABYTES * 1024
    assert alternating <= 1.2 * one_model, (alternating, one_model)
