/*
 * Implements StageTimer on any clock: the constructor takes the start reading, mark stores the
 * time since the previous mark, and snapshot adds the total since the start.
 */
#include "src/runner_kit/stage_timer.h"

#include <algorithm>
#include <chrono>

#include "src/common/python_values.h"

namespace velmora::runner_kit {

double perf_counter() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

StageTimer::StageTimer(Clock clock) : clock_(std::move(clock)) {
  started_ = clock_();
  last_ = started_;
}

void StageTimer::mark(std::string_view name) {
  const double now = clock_();
  std::string key = std::string(name) + "_seconds";
  const double seconds = common::round3(now - last_);
  // Linear search keeps first-marked order; e.g. marks load, run, load leave "load_seconds" in its
  // first slot, holding the second load's duration.
  auto found = std::find_if(stages_.begin(), stages_.end(),
                            [&](const auto& stage) { return stage.first == key; });
  if (found != stages_.end()) {
    found->second = seconds;
  } else {
    stages_.emplace_back(std::move(key), seconds);
  }
  last_ = now;
}

common::Json StageTimer::snapshot() const {
  common::Json result = common::Json::object();
  for (const auto& [key, seconds] : stages_) result[key] = seconds;
  result["total_elapsed_seconds"] = common::round3(clock_() - started_);
  return result;
}

}  // namespace velmora::runner_kit
