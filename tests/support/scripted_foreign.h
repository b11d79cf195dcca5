#pragma once

#include <optional>
#include <string>
#include <utility>

#include "src/scribe_runner/result_value.h"

namespace velmora::testing {

// A value of a type the result rules do not know (a numpy number, a user
// object) whose answers to float(), bool(), str() and repr() the test scripts:
// repr() is str() in angle brackets.
class ScriptedForeign : public scribe_runner::ForeignValue {
 public:
  ScriptedForeign(std::optional<double> number, std::u32string text, bool truth = true)
      : number_(number), text_(std::move(text)), truth_(truth) {}
  std::optional<double> to_double() const override { return number_; }
  bool truth() const override { return truth_; }
  std::u32string str() const override { return text_; }
  std::u32string repr() const override { return U"<" + text_ + U">"; }

 private:
  std::optional<double> number_;
  std::u32string text_;
  bool truth_;
};

}  // namespace velmora::testing
