/*
 * Binds runner_kit's StageTimer with an optional Python clock. It also exposes emit_progress and
 * provides the adapter that turns a Python callable into a C++ ProgressCallback. A Python clock is
 * wrapped in PythonClock so that timer.clock can recover it through std::function::target. For any
 * other clock, timer.clock reports time.perf_counter. snapshot passes the timer's snapshot through
 * model_host::to_python.
 */
#include "python/bind_support.h"
#include "python/runner_kit/bindings.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/progress.h"
#include "src/runner_kit/stage_timer.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

using runner_kit::StageTimer;

// A Python callable used as the timer's clock; kept so `timer.clock` can
// hand it back.
struct PythonClock {
  model_host::Object callable;
  // Each clock read calls the callable with no arguments and converts its result with to_double.
  double operator()() const { return callable.call().to_double(); }
};

StageTimer make_timer(const model_host::Object& clock) {
  // A clock of None gives a default-constructed timer that keeps its own clock.
  if (clock.is_none()) return StageTimer();
  return StageTimer(PythonClock{clock});
}

model_host::Object timer_clock(const StageTimer& timer) {
  // target<PythonClock>() is non-null only when the stored function is a PythonClock, that is,
  // when the timer was built from a Python callable.
  if (const auto* python_clock = timer.clock().target<PythonClock>()) return python_clock->callable;
  return model_host::import_attribute("time", "perf_counter");
}

model_host::Object timer_snapshot(const StageTimer& timer) {
  return model_host::to_python(timer.snapshot());
}

void mark_stage(StageTimer& timer, py::handle name) {
  // py::str accepts any object and records its str(). For example, mark(3) records the stage "3".
  timer.mark(py::str(name).cast<std::string>());
}

// Forwards the arguments unchanged, whatever their types.
void emit_progress(const model_host::Object& progress_callback, const model_host::Object& progress,
                   const model_host::Object& message, const model_host::Object& log_message) {
  // With a callback of None, the call does nothing.
  if (!progress_callback.is_none()) progress_callback.call({progress, message, log_message});
}

}  // namespace

void bind_stage_timer(py::module_& module) {
  py::class_<StageTimer>(module, "StageTimer",
                         "Named stage durations of one job, rounded to 3 decimals.")
      .def(py::init(&make_timer), py::arg("clock") = py::none())
      .def("mark", &mark_stage, py::arg("name"))
      .def("snapshot", &timer_snapshot)
      .def_property_readonly("clock", &timer_clock);
  // The cadence module gets emit_progress here. The parlance module calls bind_emit_progress on
  // its own, because it does not register StageTimer.
  bind_emit_progress(module);
}

void bind_emit_progress(py::module_& module) {
  module.def("emit_progress", &emit_progress, py::arg("progress_callback"), py::arg("progress"),
             py::arg("message"), py::arg("log_message") = py::none());
}

runner_kit::ProgressCallback progress_callback(const py::object& callable) {
  // None gives an empty ProgressCallback.
  if (callable.is_none()) return {};
  return [callback = model_host::from_pybind(callable)](int progress, const std::string& message,
                                          const std::optional<std::string>& log_message) {
    // An absent log_message is passed as a default model_host::Object in the third position, so
    // the callable always receives three arguments.
    callback.call({model_host::Object::integer(progress), model_host::Object::text(message),
                   log_message ? model_host::Object::text(*log_message) : model_host::Object()});
  };
}

}  // namespace velmora::python
