#include "src/model_host/python_host.h"

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "src/model_host/pybind_object.h"
#include "src/platform/program_paths.h"
#include "src/platform/signals.h"

namespace py = pybind11;

namespace velmora::model_host {
namespace {

// sys.path itself, so that changes last for the process.
py::list sys_path() {
  PyObject* path = PySys_GetObject("path");
  if (path == nullptr || !PyList_Check(path)) throw common::Error("sys.path is not a list");
  return py::reinterpret_borrow<py::list>(path);
}

py::str text(std::string_view utf8) { return py::str(utf8.data(), utf8.size()); }

// Names this program as the interpreter's executable. Otherwise Python looks
// for "python3" on PATH to place itself, and would take whatever python3 comes
// first there (another installation's shim) as sys.executable and as the
// starting point of its search for the standard library. (Windows already
// names the running program.)
PyStatus set_program_name(PyConfig& config) {
  const std::optional<std::filesystem::path> self = platform::program_path_for_interpreter();
  if (!self) return PyStatus_Ok();
  return PyConfig_SetBytesString(&config, &config.program_name, self->string().c_str());
}

// The toolkit environment's base installation as the interpreter's home on
// Windows. Without it Python looks for its library beside the program and
// beside python310.dll only.
PyStatus set_home(PyConfig& config, const std::filesystem::path& python_home) {
  std::error_code error;
  if (!platform::interpreter_needs_home() || python_home.empty() ||
      !std::filesystem::is_regular_file(python_home / "Lib" / "os.py", error)) {
    return PyStatus_Ok();
  }
  return PyConfig_SetString(&config, &config.home, python_home.wstring().c_str());
}

// Ctrl+C or SIGTERM noted by the handlers below (the signal number, else 0)
// and not yet delivered to C++. Python runs a signal's handler between any
// two bytecodes, also inside a finalizer (__del__, as tqdm's), and there the
// exception it raises is printed as "Exception ignored" and dropped: the job
// would go on to its end. The note survives that; C++ acts on it at the next
// safe point (act_on_pending_stop) unless the exception reached C++ itself.
std::atomic<int> pending_stop{0};

// Set by cancel_job (a serve session's reader thread), read at the job's safe
// points.
std::atomic<bool> job_cancelled{false};

// The handler of SIGTERM, and of SIGINT in place of Python's default one:
// notes the stop, then raises what Python's own handling would, so Python
// code unwinds as usual. SIGTERM ends the job as Ctrl+C does: a running child
// is ended, a file being written is finished (no temporary left behind), and
// the program exits 128 + SIGTERM (143) as a process killed by it would be
// seen by a shell. Python's default would be to die at once, leaving ffmpeg
// running and temporaries behind.
void stop_job(int signum, const py::object& /*frame*/) {
  pending_stop = signum;
  if (signum == SIGINT) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } else {
    const py::int_ status(128 + signum);
    PyErr_SetObject(PyExc_SystemExit, status.ptr());
  }
  throw py::error_already_set();
}

// Ctrl+C through stop_job, unless the host has a handler of its own (a guest
// module's interpreter): only Python's default one is replaced.
void install_sigint_note() {
  const py::module_ signal = py::module_::import("signal");
  const py::object sigint = signal.attr("SIGINT");
  if (signal.attr("getsignal")(sigint).is(signal.attr("default_int_handler"))) {
    signal.attr("signal")(sigint, py::cpp_function(&stop_job));
  }
}

void install_stop_handlers() {
  const py::module_ signal = py::module_::import("signal");
  if (py::hasattr(signal, "SIGTERM")) {
    signal.attr("signal")(signal.attr("SIGTERM"), py::cpp_function(&stop_job));
  }
  install_sigint_note();
}

// Set by Python itself as the last step of ending the interpreter.
std::atomic<bool> ended{false};

void mark_ended() { ended = true; }

}  // namespace

bool interpreter_ended() { return ended; }

void track_interpreter_end() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    Py_AtExit(&mark_ended);
    // Blocking calls deep in the library (a FIFO's open) act on signals
    // through the same check as the waits for children and input.
    platform::set_interrupt_check(check_interrupts);
  });
}

void ensure_interpreter(const std::filesystem::path& python_home) {
  if (Py_IsInitialized()) {
    track_interpreter_end();
    return;
  }
  // Configured like the python3 program (locale, UTF-8 file names, the
  // environment's PYTHONHOME and PYTHONPATH, site-packages), with Python's own
  // SIGINT handler turning Ctrl+C into KeyboardInterrupt. sys.path gets no
  // program directory: only the job decides what is importable.
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 1;
  config.parse_argv = 0;
  PyStatus status = set_program_name(config);
  if (!PyStatus_Exception(status)) status = set_home(config, python_home);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    throw common::Error(std::string("Python could not be started: ") +
                        (status.err_msg != nullptr ? status.err_msg : "unknown error"));
  }
  track_interpreter_end();
  end_job_on_sigterm();
}

void end_job_on_sigterm() { python_call(install_stop_handlers); }

void print_to_stderr() {
  python_call([] {
    const py::module_ sys = py::module_::import("sys");
    sys.attr("stdout") = sys.attr("stderr");
  });
}

void note_interrupts_in_finalizers() { python_call(install_sigint_note); }

void forget_pending_stop() { pending_stop = 0; }

void act_on_pending_stop() {
  const int signum = pending_stop.exchange(0);
  if (signum == 0) return;
  if (signum == SIGINT) {
    throw Interrupted(from_pybind(
        py::reinterpret_steal<py::object>(PyObject_CallObject(PyExc_KeyboardInterrupt, nullptr))));
  }
  const int status = 128 + signum;
  const py::int_ code(status);
  const py::tuple args = py::make_tuple(code);
  throw ExitRequested(from_pybind(py::reinterpret_steal<py::object>(
                          PyObject_CallObject(PyExc_SystemExit, args.ptr()))),
                      status, "");
}

void release_unused_memory() {
  python_call([] {
    const py::dict scope;
    py::exec(R"(
import gc, sys

gc.collect()
torch = sys.modules.get("torch")
for name in ("cuda", "mps"):
    device = getattr(torch, name, None)
    try:
        if device is not None and device.is_available():
            device.empty_cache()
    except Exception:
        pass
)",
             scope);
  });
}

bool interpreter_running() { return Py_IsInitialized() != 0; }

bool finalize_hosted_interpreter() {
  if (!Py_IsInitialized()) return true;
  return Py_FinalizeEx() == 0;
}

void exit_without_teardown(int status) {
  if (Py_IsInitialized()) {
    const py::gil_scoped_acquire gil;
    try {
      // What CPython's own exit calls first: a wait for the threads that are
      // not daemons, then the atexit functions.
      const py::module_ sys = py::module_::import("sys");
      const py::object threading = sys.attr("modules").attr("get")("threading");
      if (!threading.is_none()) threading.attr("_shutdown")();
      py::module_::import("atexit").attr("_run_exitfuncs")();
      for (const char* name : {"stdout", "stderr"}) {
        const py::object stream = sys.attr(name);
        if (!stream.is_none()) stream.attr("flush")();
      }
    } catch (const py::error_already_set&) {
      if (status == 0) status = 120;
    }
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

void without_gil(const std::function<void()>& work) {
  if (!Py_IsInitialized() || !PyGILState_Check()) {
    work();
    return;
  }
  const py::gil_scoped_release released;
  work();
}

void check_signals() {
  if (!Py_IsInitialized()) return;
  const py::gil_scoped_acquire gil;
  python_call([] {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  });
  act_on_pending_stop();
}

void check_interrupts() {
  // A signal ends the session, so it goes before a cancel of one job.
  check_signals();
  if (job_cancelled) throw JobCancelled();
}

void cancel_job() {
  job_cancelled = true;
  platform::wake_waits();
}

void forget_job_cancel() { job_cancelled = false; }

Object import_module(const std::string& module) {
  return python_call([&] { return from_pybind(py::module_::import(module.c_str())); });
}

Object import_attribute(const std::string& module, const char* name) {
  return import_module(module).attr(name);
}

bool module_imported(const std::string& module) {
  PyObject* modules = PySys_GetObject("modules");
  if (modules == nullptr || !PyDict_Check(modules)) return false;
  return PyDict_GetItemString(modules, module.c_str()) != nullptr;
}

bool sys_path_contains(std::string_view entry) {
  return python_call([&] { return sys_path().contains(text(entry)); });
}

void sys_path_insert_front(std::string_view entry) {
  python_call([&] {
    if (PyList_Insert(sys_path().ptr(), 0, text(entry).ptr()) < 0) {
      throw py::error_already_set();
    }
  });
}

void sys_path_append(std::string_view entry) {
  python_call([&] { sys_path().append(text(entry)); });
}

std::string sys_executable() {
  PyObject* executable = PySys_GetObject("executable");
  if (executable == nullptr) return "";
  return from_pybind(py::reinterpret_borrow<py::object>(executable)).str();
}

std::optional<Object> add_dll_directory(std::string_view path) {
  const std::optional<Object> add = import_module("os").optional_attr("add_dll_directory");
  if (!add) return std::nullopt;
  return add->call({Object::text(path)});
}

std::optional<std::string> get_environment(std::string_view name) {
  const Object value = import_module("os").attr("environ").call_method("get", {Object::text(name)});
  if (value.is_none()) return std::nullopt;
  return value.str();
}

void set_environment(std::string_view name, std::string_view value) {
  const Object environ = import_module("os").attr("environ");
  environ.call_method("__setitem__", {Object::text(name), Object::text(value)});
}

}  // namespace velmora::model_host
