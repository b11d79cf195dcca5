#include "python/runner_kit/entry_support.h"

#include "python/bind_support.h"
#include "src/common/files.h"
#include "src/common/request_document.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/pybind_object.h"

namespace py = pybind11;

namespace velmora::python {

py::object load_json(const py::object& path) {
  const std::string text = py::str(py::module_::import("os").attr("fspath")(path));
  const auto json = common::load_request_json(common::path_from_text(text));
  return model_host::as_pybind(model_host::to_python(json));
}

}  // namespace velmora::python
