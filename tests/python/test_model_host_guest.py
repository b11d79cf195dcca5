"""The model host as a guest: the same operations inside a running Python."""

import os
import subprocess
import sys
import textwrap

import pytest

import model_host_probe as probe

FIXTURES = os.path.join(os.environ["VELMORA_SOURCE_DIR"], "tests", "fixtures", "model_host")


@pytest.fixture(autouse=True)
def fixtures_on_path():
    probe.sys_path_insert_front(FIXTURES)
    yield
    while FIXTURES in sys.path:
        sys.path.remove(FIXTURES)


def test_sys_path_edits_reach_later_imports():
    assert sys.path[0] == FIXTURES
    assert probe.sys_path_contains(FIXTURES)
    assert not probe.sys_path_contains(FIXTURES + "/")
    probe.sys_path_append("/velmora/last")
    try:
        assert sys.path[-1] == "/velmora/last"
    finally:
        sys.path.remove("/velmora/last")
    assert probe.classify_import("probe_values", "TEXT") == ("ok", "Grüße, 世界 🎙", "")


@pytest.mark.parametrize(
    "module, name, expected",
    [
        ("velmora_not_installed", "x",
         ("import_failure", "ModuleNotFoundError", "No module named 'velmora_not_installed'")),
        ("probe_needs_missing", "x",
         ("import_failure", "ModuleNotFoundError", "No module named 'velmora_no_such_dependency'")),
        ("probe_raises", "x", ("python_error", "RuntimeError", "module body failed: ü")),
        ("probe_values", "nope",
         ("python_error", "AttributeError", "module 'probe_values' has no attribute 'nope'")),
    ],
)
def test_import_failure_is_told_apart(module, name, expected):
    sys.modules.pop(module, None)
    assert probe.classify_import(module, name) == expected


def test_messages_interrupts_and_exit_requests():
    import probe_values

    message = "bad 'value' \"x\"\nline two ü"
    assert probe.classify_call(probe_values.fail, message) == ("python_error", "ValueError", message)
    assert probe.classify_call(probe_values.interrupt) == ("interrupted", "KeyboardInterrupt", "")
    assert probe.classify_call(probe_values.exit_with, 4) == ("exit", "4", "")
    assert probe.classify_call(probe_values.exit_with, "why") == ("exit", "1", "why")


@pytest.mark.parametrize("value", [None, 0, "Grüße 🎙", [1, [2]], {"k": ()}, object()])
def test_objects_cross_the_binding_layer_as_the_same_object(value):
    # Held in C++ and handed back: the very object, not a converted copy.
    assert probe.Holder(value).held is value


def test_dll_directories_and_environment(monkeypatch):
    assert probe.add_dll_directory("/opt/x") is None
    calls = []
    monkeypatch.setattr(os, "add_dll_directory", lambda p: calls.append(p) or ("handle", p), raising=False)
    assert probe.add_dll_directory("C:\\a") == ("handle", "C:\\a")
    assert probe.add_dll_directory("C:\\b") == ("handle", "C:\\b")
    assert calls == ["C:\\a", "C:\\b"]
    probe.set_environment("VELMORA_GUEST_TEST", "v1")
    assert os.environ["VELMORA_GUEST_TEST"] == "v1"
    assert probe.get_environment("VELMORA_GUEST_TEST") == "v1"
    assert probe.sys_executable() == sys.executable


def test_ctrl_c_during_a_wait_raises_keyboard_interrupt():
    with pytest.raises(KeyboardInterrupt):
        probe.ctrl_c_while_waiting()


@pytest.mark.parametrize(
    "ending, status",
    [("pass", 0), ("sys.exit(3)", 3), ("raise RuntimeError('late failure')", 1)],
)
def test_process_holding_tensors_exits_cleanly(ending, status):
    script = textwrap.dedent(
        f"""
        import sys, torch, model_host_probe
        kept = model_host_probe.Holder(torch.ones(4, 16000))
        cycle = [model_host_probe.Holder(torch.zeros(8))]
        cycle.append(cycle)
        {ending}
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == status, result.stderr
    assert "Segmentation" not in result.stderr and "Fatal" not in result.stderr


def test_objects_kept_until_exit_are_released_while_python_shuts_down():
    # A worker keeps its runtime in a module: what the runtime holds must still
    # be released (and finalised) when the interpreter clears its modules.
    script = textwrap.dedent(
        """
        import sys, types, model_host_probe

        class Model:
            def __del__(self):
                print("model released", flush=True)

        worker = types.ModuleType("worker")
        sys.modules["worker"] = worker
        worker.RUNTIME = model_host_probe.Holder(Model())
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "model released\n"
