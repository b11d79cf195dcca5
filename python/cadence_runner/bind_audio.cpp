/*
 * Binds the CosyVoice3 runner's audio helpers into its Python module: an AudioInfo named tuple
 * type, read_audio_info and two normalizers. Every path argument goes through path_argument and
 * then common::path_from_text before it reaches the cadence_runner function. Both normalizers
 * share run_normalizer, which runs the work with the GIL released and passes
 * model_host::check_interrupts as the interrupt hook. read_audio_info rebuilds its result as the
 * module's own AudioInfo, which it finds again through the module name captured at bind time.
 * bind_audio therefore defines that type before it binds the function.
 */
#include <filesystem>
#include <optional>
#include <string>

#include "python/bind_support.h"
#include "python/cadence_runner/bindings.h"
#include "python/named_tuple.h"
#include "src/common/files.h"
#include "src/model_host/python_host.h"
#include "src/velmora_api/runners/cadence_runner/audio.h"
#include "src/velmora_api/runners/cadence_runner/audio_library.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace cr = cadence_runner;
using Normalizer = void (*)(const std::filesystem::path&, const std::filesystem::path&,
                            const std::optional<std::string>&, const std::function<void()>&);

// AudioInfo(sample_rate=..., num_frames=...) of the module's own named tuple type.
py::object audio_info(const std::string& module_name, const cr::AudioInfo& info) {
  py::kwargs fields;
  fields["sample_rate"] = info.sample_rate;
  fields["num_frames"] = info.num_frames;
  return make_named_tuple(module_name, "AudioInfo", fields);
}

py::object read_audio_info(const std::string& module_name, const py::object& path,
                           const py::object& torchaudio_module) {
  std::optional<model_host::Object> module;
  // None becomes an empty optional, so cr::read_audio_info receives no module. Any other object is
  // converted by to_object and passed on.
  if (!torchaudio_module.is_none()) module = to_object(torchaudio_module);
  return audio_info(module_name,
                    cr::read_audio_info(common::path_from_text(path_argument(path)), module));
}

// The copy or ffmpeg run goes on without the GIL; Ctrl+C still ends it.
void run_normalizer(Normalizer normalizer, const py::object& src, const py::object& dst,
                    const std::optional<std::string>& ffmpeg_exe) {
  // Both paths are converted while the GIL is still held, because path_argument reads Python
  // objects. Only the normalizer call itself runs with the GIL released.
  const auto source = common::path_from_text(path_argument(src));
  const auto destination = common::path_from_text(path_argument(dst));
  model_host::without_gil(
      [&] { normalizer(source, destination, ffmpeg_exe, model_host::check_interrupts); });
}

void normalize_reference_audio(const py::object& src, const py::object& dst,
                               const std::optional<std::string>& ffmpeg_exe) {
  // normalize_reference_audio and normalize_audio differ only in which cadence_runner function
  // they hand to run_normalizer.
  run_normalizer(&cr::normalize_reference_audio, src, dst, ffmpeg_exe);
}

void normalize_audio(const py::object& src, const py::object& dst,
                     const std::optional<std::string>& ffmpeg_exe) {
  run_normalizer(&cr::normalize_audio, src, dst, ffmpeg_exe);
}

}  // namespace

void bind_audio(py::module_& module) {
  // make_named_tuple looks AudioInfo up by name on every call, so the type has to be on the module
  // before read_audio_info can return anything.
  define_named_tuple(module, "AudioInfo", {"sample_rate", "num_frames"},
                     "Sample rate and frame count of a WAV file.");
  // The module's __name__ is read once, here, and captured by value. Each call then reaches
  // AudioInfo through sys.modules without holding a Python object.
  module.def(
      "read_audio_info",
      [module_name = module.attr("__name__").cast<std::string>()](
          const py::object& path, const py::object& torchaudio_module) {
        return read_audio_info(module_name, path, torchaudio_module);
      },
      py::arg("path"), py::arg("torchaudio_module"));
  module.def("normalize_reference_audio", &normalize_reference_audio, py::arg("src"),
             py::arg("dst"), py::arg("ffmpeg_exe"));
  module.def("normalize_audio", &normalize_audio, py::arg("src"), py::arg("dst"),
             py::arg("ffmpeg_exe"));
}

}  // namespace velmora::python
