/*
 * Holds the audio bindings shared by both runner modules. bind_audio gives the CosyVoice3 set:
 * read_audio_info with an optional torchaudio module, plus both normalizers. bind_wav_audio gives
 * the IndexTTS1 set: read_audio_info from the WAV header only, plus normalize_audio. Each variant
 * calls define_audio_info inside the lambda's capture initializer. That defines the module's own
 * AudioInfo while module.def runs and captures the module name that read_audio_info later uses
 * through make_named_tuple. File work runs with the GIL released: normalizers through
 * run_normalizer with model_host::check_interrupts, and WAV header reads inside
 * read_wav_audio_info.
 */
#include <filesystem>
#include <optional>
#include <string>

#include "python/bind_support.h"
#include "python/named_tuple.h"
#include "python/runner_kit/bindings.h"
#include "src/common/files.h"
#include "src/model_host/python_host.h"
#include "src/runner_kit/audio.h"
#include "src/runner_kit/audio_library.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace kit = runner_kit;
using Normalizer = void (*)(const std::filesystem::path&, const std::filesystem::path&,
                            const std::optional<std::string>&, const std::function<void()>&);

// AudioInfo(sample_rate=..., num_frames=...) of the named tuple type the
// module `module_name` defines.
py::object audio_info(const std::string& module_name, const kit::AudioInfo& info) {
  py::kwargs fields;
  fields["sample_rate"] = info.sample_rate;
  fields["num_frames"] = info.num_frames;
  return make_named_tuple(module_name, "AudioInfo", fields);
}

// Defines the module's own AudioInfo type and returns the module's name, by
// which read_audio_info finds that type again.
std::string define_audio_info(py::module_& module) {
  define_named_tuple(module, "AudioInfo", {"sample_rate", "num_frames"},
                     "Sample rate and frame count of a WAV file.");
  // The name, not the module object, is what the read_audio_info lambdas keep.
  return module.attr("__name__").cast<std::string>();
}

py::object read_audio_info(const std::string& module_name, const py::object& path,
                           const std::optional<model_host::Object>& torchaudio_module) {
  // The optional caster from pybind11/stl.h already maps None to an empty optional, so this needs
  // no manual check.
  return audio_info(module_name, kit::read_audio_info(common::path_from_text(path_argument(path)),
                                                      torchaudio_module));
}

// The copy or ffmpeg run goes on without the GIL; Ctrl+C still ends it.
void run_normalizer(Normalizer normalizer, const py::object& src, const py::object& dst,
                    const std::optional<std::string>& ffmpeg_exe) {
  // Both paths are converted with the GIL held, because path_argument reads Python objects.
  const auto source = common::path_from_text(path_argument(src));
  const auto destination = common::path_from_text(path_argument(dst));
  model_host::without_gil(
      [&] { normalizer(source, destination, ffmpeg_exe, model_host::check_interrupts); });
}

void normalize_reference_audio(const py::object& src, const py::object& dst,
                               const std::optional<std::string>& ffmpeg_exe) {
  // The two normalizer entry points differ only in the runner_kit function pointer they pass on.
  run_normalizer(&kit::normalize_reference_audio, src, dst, ffmpeg_exe);
}

void normalize_audio(const py::object& src, const py::object& dst,
                     const std::optional<std::string>& ffmpeg_exe) {
  run_normalizer(&kit::normalize_audio, src, dst, ffmpeg_exe);
}

py::object read_wav_audio_info(const std::string& module_name, const py::object& path) {
  // The path is converted before the GIL is released. audio_info is built only after the GIL is
  // back, because it creates Python objects.
  const auto file = common::path_from_text(path_argument(path));
  // info is value-initialized so that the lambda can assign to it.
  kit::AudioInfo info{};
  model_host::without_gil([&] { info = kit::read_wav_info(file); });
  return audio_info(module_name, info);
}

}  // namespace

void bind_audio(py::module_& module) {
  module.def(
      "read_audio_info",
      [module_name = define_audio_info(module)](
          const py::object& path, const std::optional<model_host::Object>& torchaudio_module) {
        return read_audio_info(module_name, path, torchaudio_module);
      },
      py::arg("path"), py::arg("torchaudio_module"));
  module.def("normalize_reference_audio", &normalize_reference_audio, py::arg("src"),
             py::arg("dst"), py::arg("ffmpeg_exe"));
  module.def("normalize_audio", &normalize_audio, py::arg("src"), py::arg("dst"),
             py::arg("ffmpeg_exe"));
}

// The IndexTTS1 module's AudioInfo is a type of its own, the same record as
// the CosyVoice3 one.
void bind_wav_audio(py::module_& module) {
  module.def(
      "read_audio_info",
      [module_name = define_audio_info(module)](const py::object& path) {
        return read_wav_audio_info(module_name, path);
      },
      py::arg("path"));
  // The IndexTTS1 module gets normalize_audio but not normalize_reference_audio.
  module.def("normalize_audio", &normalize_audio, py::arg("src"), py::arg("dst"),
             py::arg("ffmpeg_exe"));
}

}  // namespace velmora::python
