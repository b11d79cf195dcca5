#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/model_host/object.h"

namespace velmora::model_host {

// Receives a Python value tree in document order: a container announces its
// size, then its items follow (for a dict: key, value, key, value, ...).
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;
  virtual void none() = 0;
  virtual void boolean(bool value) = 0;
  virtual void integer(std::int64_t value) = 0;
  virtual void real(double value) = 0;
  virtual void text(std::u32string_view value) = 0;
  virtual void sequence(std::size_t size, bool tuple) = 0;
  virtual void dict(std::size_t size) = 0;
  // Any other value: an int beyond 64 bits, an object of another type, and a
  // container nested too deeply to walk.
  virtual void other(const Object& value) = 0;
  // A container met again inside itself; `shown` is what repr() prints for it
  // there: "[...]", "(...)" or "{...}".
  virtual void cycle(const Object& value, std::string_view shown) { (void)shown; other(value); }
};

// Containers deeper than this are handed to ValueVisitor::other whole.
inline constexpr std::size_t MAX_WALK_DEPTH = 64;

// Walks `value` (None, bool, int, float, str, list, tuple, dict and their
// subclasses) without running any Python code, so it cannot raise. Texts keep
// every code point, lone surrogates included.
void walk_value(const Object& value, ValueVisitor& visitor);

}  // namespace velmora::model_host
