#pragma once

#include <pybind11/pybind11.h>

#include "src/runner_kit/progress.h"

namespace velmora::python {

// Binding pieces both synthesis runner modules use.

// StageTimer and emit_progress. Only velmora_api.runners.cadence_runner
// registers the class; the IndexTTS1 module takes that very class from it.
void bind_stage_timer(pybind11::module_& module);
void bind_emit_progress(pybind11::module_& module);

// The CosyVoice3 audio functions: AudioInfo, read_audio_info(path,
// torchaudio_module), normalize_reference_audio and normalize_audio.
void bind_audio(pybind11::module_& module);

// The IndexTTS1 audio functions: its own AudioInfo type, read_audio_info(path)
// from the WAV header only, and normalize_audio.
void bind_wav_audio(pybind11::module_& module);

// A C++ progress callback calling the Python `callable` with (progress,
// message, log_message or None); none for None.
runner_kit::ProgressCallback progress_callback(const pybind11::object& callable);

}  // namespace velmora::python
