#pragma once

#include <filesystem>
#include <optional>

#include "src/model_host/object.h"
#include "src/runner_kit/audio.h"

namespace velmora::runner_kit {

// Sample rate and frame count of the audio file at `path`: through the audio
// library's info(path text) when `torchaudio_module` has one (its errors
// propagate, with no fall-back), otherwise from the file's PCM WAV header.
AudioInfo read_audio_info(const std::filesystem::path& path,
                          const std::optional<model_host::Object>& torchaudio_module);

}  // namespace velmora::runner_kit
