// A test-only extension module: the model host's operations as a guest inside
// a running Python, with the outcome of each call classified in C++.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <csignal>

#include "python/bind_support.h"
#include "src/model_host/python_host.h"

namespace py = pybind11;
namespace mh = velmora::model_host;

namespace {

// ("ok", str(result)) or (category, type name, message) of what `work` threw.
py::tuple classify(const std::function<mh::Object()>& work) {
  try {
    return py::make_tuple("ok", work().str(), "");
  } catch (const mh::ImportFailure& error) {
    return py::make_tuple("import_failure", error.type_name(), error.what());
  } catch (const mh::PythonError& error) {
    return py::make_tuple("python_error", error.type_name(), error.what());
  } catch (const mh::Interrupted&) {
    return py::make_tuple("interrupted", "KeyboardInterrupt", "");
  } catch (const mh::ExitRequested& exit) {
    return py::make_tuple("exit", std::to_string(exit.status()), exit.message());
  }
}

py::tuple classify_import(const std::string& module, const std::string& name) {
  return classify([&] { return mh::import_attribute(module, name.c_str()); });
}

py::tuple classify_call(const mh::Object& callable, const py::args& args) {
  return classify([&] {
    mh::Args arguments;
    for (const auto& arg : args) arguments.push_back(arg.cast<mh::Object>());
    return callable.call(arguments);
  });
}

// Keeps a Python object (a tensor, say) inside a C++ object until Python
// lets go of the holder, possibly only at interpreter exit.
struct Holder {
  mh::Object held;
};

std::optional<mh::Object> add_dll_directory(const std::string& path) {
  return mh::add_dll_directory(path);
}

}  // namespace

PYBIND11_MODULE(model_host_probe, module) {
  velmora::python::init_guest_module();
  module.def("classify_import", &classify_import);
  module.def("classify_call", &classify_call);
  module.def("sys_path_contains",
             [](const std::string& entry) { return mh::sys_path_contains(entry); });
  module.def("sys_path_insert_front",
             [](const std::string& entry) { mh::sys_path_insert_front(entry); });
  module.def("sys_path_append", [](const std::string& entry) { mh::sys_path_append(entry); });
  module.def("sys_executable", &mh::sys_executable);
  module.def("add_dll_directory", &add_dll_directory);
  module.def("get_environment", &mh::get_environment);
  module.def("set_environment",
             [](const std::string& n, const std::string& v) { mh::set_environment(n, v); });
  // Ctrl+C arriving while C++ waits without the GIL, as during an ffmpeg run.
  module.def("ctrl_c_while_waiting", [] {
    mh::without_gil([] {
      std::raise(SIGINT);
      mh::check_interrupts();
    });
  });
  py::class_<Holder>(module, "Holder")
      .def(py::init([](const mh::Object& value) { return Holder{value}; }))
      .def_readonly("held", &Holder::held);
}
