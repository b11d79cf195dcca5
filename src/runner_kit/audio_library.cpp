/*
 * Reads an audio file's sample rate and frame count, preferring the Python audio module's info
 * call and otherwise parsing the WAV header in C++.
 */
#include "src/runner_kit/audio_library.h"

#include "src/common/files.h"
#include "src/model_host/python_host.h"

namespace velmora::runner_kit {

AudioInfo read_audio_info(const std::filesystem::path& path,
                          const std::optional<model_host::Object>& torchaudio_module) {
  if (torchaudio_module) {
    if (const auto info = torchaudio_module->optional_attr("info")) {
      const model_host::Object result =
          info->call({model_host::Object::text(common::path_text(path))});
      const std::int64_t sample_rate = result.attr("sample_rate").to_int();
      const std::int64_t num_frames = result.attr("num_frames").to_int();
      return AudioInfo{sample_rate, num_frames};
    }
  }
  AudioInfo info{};
  // The header read needs no Python objects, so it runs with the GIL released and stores its
  // result in `info` from inside the lambda.
  model_host::without_gil([&] { info = read_wav_info(path); });
  return info;
}

}  // namespace velmora::runner_kit
