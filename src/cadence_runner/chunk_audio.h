#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "src/common/json_value.h"
#include "src/model_host/object.h"
#include "src/runner_kit/job_steps.h"

// Chunk audio files: each synthesis chunk's audio in a file of its own in the
// request's chunk_audio_dir, so that the product can play the first chunk
// while the rest are still being synthesised.
namespace velmora::cadence_runner {

// The file name of chunk `index` (1-based): chunk_0001.wav, chunk_0002.wav,
// ..., chunk_10000.wav.
std::string chunk_audio_file_name(std::size_t index);

// The paths of the files of chunks 1 to `count` in `dir`, in order.
std::vector<std::string> chunk_audio_paths(const std::string& dir, std::size_t count);

// Fails before any work when chunk_audio_dir cannot be the folder of the chunk
// files: an existing entry that is not a folder (NotADirectoryError), or the
// path of one of the job's `inputs` (the recording, the request document) or
// of one of `outputs` (ValueError "chunk_audio_dir names the same file as
// <key>: '<dir>'").
void check_chunk_audio_dir(const std::string& dir, const runner_kit::JobInputs& inputs,
                           const runner_kit::NamedOutputs& outputs);

// Fails (ValueError "chunk_audio_dir names the same file as <key>: '<chunk
// file>'") when one of `chunk_paths` names one of the job's `inputs` or one of
// `outputs`, by any spelling or link, so that writing the chunk would replace
// it. Called once the chunk count is known, before the first chunk is
// synthesised.
void reject_chunk_files_over_outputs(const std::vector<std::string>& chunk_paths,
                                     const runner_kit::JobInputs& inputs,
                                     const runner_kit::NamedOutputs& outputs);

// Writes `audio`, a (channels, frames) tensor, at `path` as torchaudio.save
// writes the output WAV (same sample rate, same sample format), creating the
// folder chain first. The file is replaced whole: a reader never sees it
// half-written. A pending Ctrl+C or SIGTERM ends the job before the write.
void write_chunk_audio(const model_host::Object& torchaudio, const std::string& path,
                       const model_host::Object& audio, const model_host::Object& sample_rate);

}  // namespace velmora::cadence_runner
