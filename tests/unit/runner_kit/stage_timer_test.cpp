/*
 * Each test feeds StageTimer a scripted clock, so every reading is spelled out. The constructor
 * takes one reading, each mark takes one and records the time since the previous mark, and each
 * snapshot takes one for the total since creation. The expected JSON fixes both the values and the
 * key order: stages in first-marked order, then total_elapsed_seconds. The last two tests check
 * that emit_progress passes its arguments through unchanged, does nothing without a callback, and
 * lets callback exceptions escape.
 */
#include "src/runner_kit/stage_timer.h"

#include <gtest/gtest.h>

#include <deque>

#include "src/runner_kit/progress.h"

namespace velmora::runner_kit {
namespace {

// A clock that returns the given readings in turn.
StageTimer::Clock scripted_clock(std::deque<double> readings) {
  // The deque sits behind a shared_ptr, so every copy of the returned function pops from one
  // queue. Each test therefore lists exactly one reading per clock call: constructor, then each
  // mark, then each snapshot.
  auto shared = std::make_shared<std::deque<double>>(std::move(readings));
  return [shared] {
    const double now = shared->front();
    shared->pop_front();
    return now;
  };
}

TEST(StageTimer, SnapshotRightAfterCreationHoldsOnlyTheTotal) {
  StageTimer timer(scripted_clock({5.0, 5.25}));
  EXPECT_EQ(timer.snapshot().dump(), R"({"total_elapsed_seconds":0.25})");
}

TEST(StageTimer, StagesAreTimeSincePreviousMarkInFirstMarkedOrder) {
  // Traced: the constructor reads 10.0; load reads 10.5 and gets 0.5; run reads 12.25 and gets
  // 1.75; the snapshot reads 13.0 and reports a total of 3.0.
  StageTimer timer(scripted_clock({10.0, 10.5, 12.25, 13.0}));
  timer.mark("load");
  timer.mark("run");
  EXPECT_EQ(timer.snapshot().dump(),
            R"({"load_seconds":0.5,"run_seconds":1.75,"total_elapsed_seconds":3.0})");
}

// Readings 0, 1, 3, 7 and 8. The second mark of a is 7 - 3 = 4 and overwrites the earlier 1.0. The
// key a still comes before b, because order follows the first mark.
TEST(StageTimer, RepeatedNameReplacesValueInPlace) {
  StageTimer timer(scripted_clock({0.0, 1.0, 3.0, 7.0, 8.0}));
  timer.mark("a");
  timer.mark("b");
  timer.mark("a");
  EXPECT_EQ(timer.snapshot().dump(),
            R"({"a_seconds":4.0,"b_seconds":2.0,"total_elapsed_seconds":8.0})");
}

// The snapshot consumes the reading 2.0 but does not count as a mark.
TEST(StageTimer, SnapshotDoesNotMoveTheLastMark) {
  StageTimer timer(scripted_clock({0.0, 1.0, 2.0, 4.0, 5.0}));
  timer.mark("a");
  timer.snapshot();
  timer.mark("b");  // 4.0 - 1.0, not 4.0 - 2.0
  EXPECT_EQ(timer.snapshot().dump(),
            R"({"a_seconds":1.0,"b_seconds":3.0,"total_elapsed_seconds":5.0})");
}

TEST(StageTimer, DurationsAreRoundedHalfToEvenOnTheExactDouble) {
  // 1.0005 lies just below the half as a double, so it rounds down.
  StageTimer timer(scripted_clock({0.0, 1.0005, 1.0005 + 0.0625, 3.0}));
  // The second mark's difference is expected to come out as 0.062, the even neighbour of the
  // halfway value 0.0625.
  timer.mark("x");
  timer.mark("y");
  EXPECT_EQ(timer.snapshot().dump(),
            R"({"x_seconds":1.0,"y_seconds":0.062,"total_elapsed_seconds":3.0})");
}

// The real clock's readings are unknown, so only signs and ordering can be checked.
TEST(StageTimer, DefaultClockIsMonotonic) {
  StageTimer timer;
  timer.mark("first");
  const auto snapshot = timer.snapshot();
  EXPECT_GE(snapshot["first_seconds"].get<double>(), 0.0);
  EXPECT_GE(snapshot["total_elapsed_seconds"].get<double>(),
            snapshot["first_seconds"].get<double>());
}

// When the log argument is left out, the callback receives an empty optional. A null callback
// records nothing.
TEST(EmitProgress, ForwardsArgumentsUnchangedOrDoesNothingWithoutCallback) {
  std::vector<std::tuple<int, std::string, std::optional<std::string>>> calls;
  ProgressCallback record = [&](int p, const std::string& m, const std::optional<std::string>& l) {
    calls.emplace_back(p, m, l);
  };
  emit_progress(record, 33, "loading", "details");
  emit_progress(record, 40, "no log");
  emit_progress(nullptr, 50, "ignored", "ignored");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            std::make_tuple(33, std::string("loading"), std::optional<std::string>("details")));
  EXPECT_EQ(calls[1], std::make_tuple(40, std::string("no log"), std::optional<std::string>()));
}

TEST(EmitProgress, CallbackErrorsPropagate) {
  ProgressCallback failing = [](int, const std::string&, const std::optional<std::string>&) {
    throw std::runtime_error("callback broke");
  };
  // emit_progress does not catch what the callback throws.
  EXPECT_THROW(emit_progress(failing, 1, "x"), std::runtime_error);
}

}  // namespace
}  // namespace velmora::runner_kit
