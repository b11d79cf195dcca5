/*
 * Names, checks and writes the per-chunk WAV files under a request's chunk_audio_dir.
 * check_chunk_audio_dir vets the folder itself against the job's inputs and named outputs.
 * chunk_audio_paths then gives the file path of each chunk, and reject_chunk_files_over_outputs
 * checks every one of those paths the same way. write_chunk_audio produces each file in memory and
 * replaces it on disk in a single step.
 */
#include "src/cadence_runner/chunk_audio.h"

#include <system_error>

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/python_values.h"
#include "src/common/request_document.h"
#include "src/model_host/python_host.h"

namespace velmora::cadence_runner {
namespace {

using common::path_from_text;
using model_host::Object;

constexpr const char* CHUNK_AUDIO_KEY = "chunk_audio_dir";

// Fails when `path` (the folder or one chunk file) names one of `outputs`.
void reject_path_over_outputs(const std::string& path, const runner_kit::NamedOutputs& outputs) {
  // Each output is a (key, path) pair; the first clash throws and names that pair's key.
  for (const auto& [key, output] : outputs) {
    if (common::names_same_file(path_from_text(path), path_from_text(output))) {
      throw common::ValueError(std::string(CHUNK_AUDIO_KEY) + " names the same file as " +
                               std::string(key) + ": " + common::python_repr(common::Json(path)));
    }
  }
}

}  // namespace

std::string chunk_audio_file_name(std::size_t index) {
  // Short numbers are padded with zeros: index 7 gives "0007" and chunk_0007.wav, while index
  // 12345 keeps all five digits.
  std::string number = std::to_string(index);
  // At least four digits, so that the names of up to 9999 chunks sort in order.
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return "chunk_" + number + ".wav";
}

std::vector<std::string> chunk_audio_paths(const std::string& dir, std::size_t count) {
  std::vector<std::string> paths;
  paths.reserve(count);
  // Numbering starts at 1, so the first path ends in chunk_0001.wav; a count of 0 gives an empty
  // vector.
  for (std::size_t index = 1; index <= count; ++index) {
    paths.push_back(common::join_path(dir, chunk_audio_file_name(index)));
  }
  return paths;
}

void check_chunk_audio_dir(const std::string& dir, const runner_kit::JobInputs& inputs,
                           const runner_kit::NamedOutputs& outputs) {
  const auto path = path_from_text(dir);
  // A path that does not exist yet passes, since write_chunk_audio creates the folder chain later;
  // an existing folder passes too.
  if (common::path_exists(path) && !common::path_is_directory(path)) {
    common::throw_os_error(std::make_error_code(std::errc::not_a_directory), dir);
  }
  // The folder is checked as though it were an output under the chunk_audio_dir key, so any error
  // names that key.
  runner_kit::reject_outputs_over_reference(inputs.reference_audio_path, {{CHUNK_AUDIO_KEY, dir}});
  runner_kit::reject_outputs_over_request_file(inputs.request_file, {{CHUNK_AUDIO_KEY, dir}});
  reject_path_over_outputs(dir, outputs);
}

void reject_chunk_files_over_outputs(const std::vector<std::string>& chunk_paths,
                                     const runner_kit::JobInputs& inputs,
                                     const runner_kit::NamedOutputs& outputs) {
  runner_kit::NamedOutputs chunks;
  chunks.reserve(chunk_paths.size());
  // Every chunk file carries the same key, so an error names chunk_audio_dir along with the
  // clashing file.
  for (const auto& chunk : chunk_paths) chunks.emplace_back(CHUNK_AUDIO_KEY, chunk);
  runner_kit::reject_outputs_over_reference(inputs.reference_audio_path, chunks);
  runner_kit::reject_outputs_over_request_file(inputs.request_file, chunks);
  for (const auto& chunk : chunk_paths) reject_path_over_outputs(chunk, outputs);
}

void write_chunk_audio(const Object& torchaudio, const std::string& path, const Object& audio,
                       const Object& sample_rate) {
  // Saved to memory with the output WAV's own writer, so the chunk has its
  // format, then written through a temporary file renamed over the old one.
  const Object buffer = model_host::import_module("io").call_method("BytesIO");
  torchaudio.call_method("save", {buffer, audio, sample_rate}, {{"format", Object::text("wav")}});
  // getvalue returns the whole WAV held by the in-memory buffer, which is copied into C++ bytes
  // while the GIL is still held.
  const std::string bytes = buffer.call_method("getvalue").bytes();
  const auto file = path_from_text(path);
  // Interrupts are checked while the GIL is held, before the file system is touched.
  model_host::check_interrupts();
  // The lambda uses only C++ values (file and bytes), so the GIL can be released and other Python
  // threads run while the disk is written.
  model_host::without_gil([&] {
    common::create_directories(file.parent_path());
    common::write_file_atomically(file, bytes);
  });
}

}  // namespace velmora::cadence_runner
