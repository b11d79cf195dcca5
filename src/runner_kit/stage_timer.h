#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/json_value.h"

namespace velmora::runner_kit {

// Seconds of the platform's monotonic high-resolution counter (Python's
// time.perf_counter): only differences between readings mean anything.
double perf_counter();

// Measures how long each named stage of a job took. Each mark closes a stage
// at the current time: its duration is the time since the previous mark of any
// name (or since creation). A repeated name replaces the earlier value in
// place, keeping the key's first position.
class StageTimer {
 public:
  using Clock = std::function<double()>;

  // Takes the first clock reading at once.
  explicit StageTimer(Clock clock = perf_counter);

  // Stores "<name>_seconds" = now - previous mark, rounded to 3 decimals.
  void mark(std::string_view name);

  // The stages so far, in first-marked order, then "total_elapsed_seconds" =
  // now - creation. Leaves the timer unchanged.
  common::Json snapshot() const;

  // The time source, for callers that take their own readings (chunk timings).
  const Clock& clock() const noexcept { return clock_; }

 private:
  Clock clock_;
  double started_;
  double last_;
  std::vector<std::pair<std::string, double>> stages_;
};

}  // namespace velmora::runner_kit
