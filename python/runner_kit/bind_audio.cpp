#include <filesystem>
#include <optional>
#include <string>

#include "python/bind_support.h"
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

kit::AudioInfo make_audio_info(std::int64_t sample_rate, std::int64_t num_frames) {
  return kit::AudioInfo{sample_rate, num_frames};
}

std::string audio_info_repr(const kit::AudioInfo& info) {
  return "AudioInfo(sample_rate=" + std::to_string(info.sample_rate) +
         ", num_frames=" + std::to_string(info.num_frames) + ")";
}

kit::AudioInfo read_audio_info(const py::object& path,
                               const std::optional<model_host::Object>& torchaudio_module) {
  return kit::read_audio_info(common::path_from_text(path_argument(path)), torchaudio_module);
}

// The copy or ffmpeg run goes on without the GIL; Ctrl+C still ends it.
void run_normalizer(Normalizer normalizer, const py::object& src, const py::object& dst,
                    const std::optional<std::string>& ffmpeg_exe) {
  const auto source = common::path_from_text(path_argument(src));
  const auto destination = common::path_from_text(path_argument(dst));
  model_host::without_gil(
      [&] { normalizer(source, destination, ffmpeg_exe, model_host::check_interrupts); });
}

void normalize_reference_audio(const py::object& src, const py::object& dst,
                               const std::optional<std::string>& ffmpeg_exe) {
  run_normalizer(&kit::normalize_reference_audio, src, dst, ffmpeg_exe);
}

void normalize_audio(const py::object& src, const py::object& dst,
                     const std::optional<std::string>& ffmpeg_exe) {
  run_normalizer(&kit::normalize_audio, src, dst, ffmpeg_exe);
}

kit::AudioInfo read_wav_audio_info(const py::object& path) {
  const auto file = common::path_from_text(path_argument(path));
  kit::AudioInfo info{};
  model_host::without_gil([&] { info = kit::read_wav_info(file); });
  return info;
}

}  // namespace

void bind_audio(py::module_& module) {
  py::class_<kit::AudioInfo>(module, "AudioInfo", "Sample rate and frame count of a WAV file.")
      .def(py::init(&make_audio_info), py::kw_only(), py::arg("sample_rate"), py::arg("num_frames"))
      .def_readonly("sample_rate", &kit::AudioInfo::sample_rate)
      .def_readonly("num_frames", &kit::AudioInfo::num_frames)
      .def("__eq__", [](const kit::AudioInfo& a, const kit::AudioInfo& b) { return a == b; })
      .def("__repr__", &audio_info_repr);
  module.def("read_audio_info", &read_audio_info, py::arg("path"), py::arg("torchaudio_module"));
  module.def("normalize_reference_audio", &normalize_reference_audio, py::arg("src"),
             py::arg("dst"), py::arg("ffmpeg_exe"));
  module.def("normalize_audio", &normalize_audio, py::arg("src"), py::arg("dst"),
             py::arg("ffmpeg_exe"));
}

// The IndexTTS1 module's AudioInfo is a type of its own (module-local), the
// same record as the CosyVoice3 one.
void bind_wav_audio(py::module_& module) {
  py::class_<kit::AudioInfo>(module, "AudioInfo", "Sample rate and frame count of a WAV file.",
                             py::module_local())
      .def(py::init(&make_audio_info), py::kw_only(), py::arg("sample_rate"), py::arg("num_frames"))
      .def_readonly("sample_rate", &kit::AudioInfo::sample_rate)
      .def_readonly("num_frames", &kit::AudioInfo::num_frames)
      .def("__eq__", [](const kit::AudioInfo& a, const kit::AudioInfo& b) { return a == b; })
      .def("__repr__", &audio_info_repr);
  module.def("read_audio_info", &read_wav_audio_info, py::arg("path"));
  module.def("normalize_audio", &normalize_audio, py::arg("src"), py::arg("dst"),
             py::arg("ffmpeg_exe"));
}

}  // namespace velmora::python
