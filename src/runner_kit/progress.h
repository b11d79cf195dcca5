#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace velmora::runner_kit {

// Receives (percent of the whole job, short display text, optional log text).
using ProgressCallback = std::function<void(int progress, const std::string& message,
                                            const std::optional<std::string>& log_message)>;

// Reports one progress step to `progress_callback`, or does nothing when there
// is none. Errors raised by the callback propagate and end the job.
void emit_progress(const ProgressCallback& progress_callback, int progress,
                   const std::string& message,
                   const std::optional<std::string>& log_message = std::nullopt);

// One synthesis chunk's audio, written to its own file while the job goes on:
// chunk `index` (1-based) of `count`, at `path`, placed in the output WAV from
// `start_seconds` for `duration_seconds` (both rounded to 3 decimals).
struct ChunkAudio {
  std::size_t index = 0;
  std::size_t count = 0;
  std::string path;
  double start_seconds = 0.0;
  double duration_seconds = 0.0;
};

// Receives each chunk file as soon as it is complete.
using ChunkCallback = std::function<void(const ChunkAudio& chunk)>;

// Reports one chunk file to `chunk_callback`, or does nothing when there is
// none. Errors raised by the callback propagate and end the job.
void emit_chunk(const ChunkCallback& chunk_callback, const ChunkAudio& chunk);

}  // namespace velmora::runner_kit
