/*
 * Turns a Python request mapping into a JSON object holding only the keys a synthesis job reads.
 * Required keys are read by subscript and left out of the object when the mapping raises KeyError.
 * Optional keys are read through the mapping's get, so a missing one takes whatever get returns.
 * synthesis_job_request fills in the shared key lists, then adds one runner's extra optional keys
 * the same way.
 */
#include "python/runner_kit/job_request.h"

#include "src/model_host/json_bridge.h"
#include "src/model_host/pybind_object.h"
#include "src/runner_kit/request_values.h"

namespace py = pybind11;

namespace velmora::python {

namespace {

// request.get(key) as JSON.
common::Json get_value(const py::handle& request, const char* key) {
  return model_host::from_python(model_host::from_pybind(request.attr("get")(key)));
}

}  // namespace

common::Json job_request(const py::handle& request, const JobRequestKeys& keys) {
  common::Json job = common::Json::object();
  for (const char* key : keys.required) {
    // PyObject_GetItem gives a new reference, or null with an exception set; only KeyError is
    // cleared, so a TypeError from a non-mapping request still propagates.
    PyObject* value = PyObject_GetItem(request.ptr(), py::str(key).ptr());
    if (value == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    job[key] =
        model_host::from_python(model_host::from_pybind(py::reinterpret_steal<py::object>(value)));
  }
  for (const char* key : keys.optional) job[key] = get_value(request, key);
  return job;
}

common::Json synthesis_job_request(const pybind11::handle& request,
                                   std::span<const char* const> extra_optional) {
  common::Json job = job_request(
      request, {runner_kit::SYNTHESIS_REQUIRED_KEYS, runner_kit::SYNTHESIS_OPTIONAL_KEYS});
  for (const char* key : extra_optional) job[key] = get_value(request, key);
  return job;
}

}  // namespace velmora::python
