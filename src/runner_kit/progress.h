#pragma once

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

}  // namespace velmora::runner_kit
