/*
 * Forwards a progress step and its log message to the callback only when one is set, so an empty
 * callback is allowed.
 */
#include "src/velmora_api/runners/cadence_runner/progress.h"

namespace velmora::cadence_runner {

void emit_progress(const ProgressCallback& progress_callback, int progress,
                   const std::string& message, const std::optional<std::string>& log_message) {
  if (progress_callback) progress_callback(progress, message, log_message);
}

}  // namespace velmora::cadence_runner
