/*
 * Forwards progress steps and chunk files to their callbacks only when those are set, so a job
 * reports the same way whether or not anyone listens.
 */
#include "src/runner_kit/progress.h"

namespace velmora::runner_kit {

void emit_progress(const ProgressCallback& progress_callback, int progress,
                   const std::string& message, const std::optional<std::string>& log_message) {
  if (progress_callback) progress_callback(progress, message, log_message);
}

void emit_chunk(const ChunkCallback& chunk_callback, const ChunkAudio& chunk) {
  if (chunk_callback) chunk_callback(chunk);
}

}  // namespace velmora::runner_kit
