#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/model_host/object.h"
#include "src/model_host/python_errors.h"

namespace velmora::model_host {

// Makes sure an interpreter is running in this process. A console program
// (hosted mode) starts the embedded interpreter here, the first time a job
// needs Python; inside an extension module (guest mode) the interpreter that
// loaded us is already running and this does nothing. Python is never started
// for --help or a bad request because nothing calls this before the job.
// A started interpreter turns SIGTERM into SystemExit(143), so that it ends
// the job as Ctrl+C does. On Windows a `python_home` that holds the standard
// library ("Lib/os.py") becomes the started interpreter's home, so a runner
// placed outside the Python folder still finds it; elsewhere the interpreter
// is the system's own, which finds its library from its prefix.
void ensure_interpreter(const std::filesystem::path& python_home = {});

// Makes SIGTERM end the running job as SystemExit(143), as a hosted
// interpreter has it from the start; a guest serve session asks for it too.
// Ctrl+C keeps raising KeyboardInterrupt. Both are also noted, so that one
// whose exception Python drops (raised inside a finalizer) still ends the job
// at the next safe point (act_on_pending_stop); a SIGINT handler of the
// host's own is left alone. Needs the GIL.
void end_job_on_sigterm();

// Makes Python's sys.stdout the stream of sys.stderr, so that what Python
// code prints never reaches the descriptor a serve session keeps for its
// events, also where the interpreter's C runtime keeps a descriptor table of
// its own (a Windows program and python3xx.dll built against two C runtimes),
// which moving descriptor 1 does not reach.
void print_to_stderr();

// Only the Ctrl+C part of end_job_on_sigterm, for a guest program whose
// SIGTERM stays Python's own. Needs the GIL.
void note_interrupts_in_finalizers();

// The safe point for a stop noted by end_job_on_sigterm's handlers whose
// exception has not reached C++: throws Interrupted (Ctrl+C) or
// ExitRequested (128 + SIGTERM) and forgets the note. Called after every
// Python call that returned normally and by check_interrupts. Needs the GIL.
void act_on_pending_stop();

// Forgets a noted stop: its exception reached C++ on its own.
void forget_pending_stop();

// Gives back the memory of Python objects just dropped (a model): a full
// garbage collection, then the CUDA or MPS cache of torch emptied when torch
// is already imported and has one. Never imports torch; a cache that cannot
// be emptied is left as it is. Needs the GIL.
void release_unused_memory();

// Whether this process has a running interpreter.
bool interpreter_running();

// Whether the interpreter of this process has ended (Py_FinalizeEx has run to
// its end). False before it starts and while it shuts down, when objects are
// still released. Known once track_interpreter_end has been called.
bool interpreter_ended();

// Arranges for interpreter_ended to become true when the interpreter ends.
// ensure_interpreter calls it; a guest module calls it when it is loaded.
void track_interpreter_end();

// Ends a hosted interpreter, if one was started, when the console program is
// done: every Object must be gone by then. Returns false when Python could
// not flush its buffered output (the process should then end with 120, as
// Python itself does).
bool finalize_hosted_interpreter();

// Ends the process with `status` after what Python's own exit does first (a
// wait for threads that are not daemons, the atexit functions, sys.stdout and
// sys.stderr flushed; 120 instead of 0 when that fails) but without the interpreter's teardown, which with torch
// and a model loaded takes a third of a second and leaves nothing behind that
// the next process needs. For a serve session that ended at the end of its
// input: its reports are closed and its events written by then.
[[noreturn]] void exit_without_teardown(int status);

// Runs `work` with the GIL released when this thread holds it, so that other
// Python threads (a guest's worker) go on while C++ waits on files or
// programs. `work` must not touch Python objects.
void without_gil(const std::function<void()>& work);

// Runs Python's pending signal handlers; throws Interrupted after Ctrl+C.
// Then, when the running job has been cancelled (cancel_job), throws
// JobCancelled. Safe to call without the GIL and without an interpreter
// (then only the cancel is looked at). Child-process waits call it when a
// signal interrupts them; a job calls it at its safe points.
void check_interrupts();

// The signal part of check_interrupts alone, for waits that are not the
// job's safe points (an event line must never be cut short by a cancel).
void check_signals();

// Asks the running job to stop at its next check_interrupts, and wakes the
// waits (platform::wake_waits). Any thread may call it; it never touches
// Python. The request stays until forget_job_cancel.
void cancel_job();

// Forgets a cancel request: a new job starts.
void forget_job_cancel();

// Imports the module `module` (dotted name) and returns its attribute `name`.
// A module that cannot be found or loaded throws ImportFailure; a missing
// attribute or an error raised while the module runs throws PythonError.
Object import_attribute(const std::string& module, const char* name);

// Imports and returns the module `module`; throws as import_attribute.
Object import_module(const std::string& module);

// Whether sys.modules holds `module` (dotted name): this process has imported
// it (or is importing it), and a later import returns that module whatever
// sys.path says by then. Needs the GIL.
bool module_imported(const std::string& module);

// sys.path: exact-text membership, insert at the front, append.
bool sys_path_contains(std::string_view entry);
void sys_path_insert_front(std::string_view entry);
void sys_path_append(std::string_view entry);

// sys.executable.
std::string sys_executable();

// os.add_dll_directory(path) when `os` has it (Windows); the returned handle
// must be kept for as long as the directory should stay registered. Absent
// when the platform has no such call.
std::optional<Object> add_dll_directory(std::string_view path);

// os.environ reads and writes, so Python's view and the process environment
// (inherited by child processes) stay the same.
std::optional<std::string> get_environment(std::string_view name);
void set_environment(std::string_view name, std::string_view value);

}  // namespace velmora::model_host
