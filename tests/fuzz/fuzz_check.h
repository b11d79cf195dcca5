#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/common/json_value.h"

// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer then saves the input), and exact equality of JSON values.
namespace velmora::fuzz {

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) ::velmora::fuzz::check_failed(#condition, __FILE__, __LINE__); \
  } while (false)

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, condition);
  std::abort();
}

// Equal as Python would see the values after a round trip: the same types
// (1 is not 1.0, a big integer is an int), the same float bits (every NaN is
// one value, but 0.0 and -0.0 differ), object members in the same order.
inline bool same_value(const common::Json& a, const common::Json& b) {
  using common::Json;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto left = a.begin();
      auto right = b.begin();
      for (; left != a.end(); ++left, ++right) {
        if (a.is_object() && left.key() != right.key()) return false;
        if (!same_value(left.value(), right.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace velmora::fuzz
