// The report writer: any value the JSON reader gives, written as report text
// and read back, is the same value (types, float bits, member order), with
// either line separator; writing it again gives the same text. A value that
// holds a lone surrogate text (which the reader keeps until it is read) is
// refused by the writer with the reader's own message, as reading it would be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/errors.h"
#include "src/common/report_writer.h"
#include "src/common/unicode_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace common = velmora::common;

namespace {

void check_round_trip(const common::Json& value, std::string_view newline) {
  const std::string text = common::dumps_indented(value, newline);
  FUZZ_CHECK(common::is_valid_utf8(text));
  // Only the separators between lines are newline characters: strings escape theirs.
  if (newline == "\r\n") {
    for (std::size_t pos = text.find('\n'); pos != std::string::npos;
         pos = text.find('\n', pos + 1)) {
      FUZZ_CHECK(pos > 0 && text[pos - 1] == '\r');
    }
  }
  const common::Json again = common::parse_json(text);
  FUZZ_CHECK(velmora::fuzz::same_value(again, value));
  FUZZ_CHECK(common::dumps_indented(again, newline) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  common::Json value;
  try {
    value = common::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const common::ValueError&) {
    return 0;
  }
  try {
    common::check_readable(value);
  } catch (const common::ValueError& unreadable) {
    try {
      common::dumps_indented(value, "\n");
      FUZZ_CHECK(!"a lone surrogate text was written");
    } catch (const common::ValueError& refused) {
      FUZZ_CHECK(std::string_view(refused.what()) == unreadable.what());
    }
    return 0;
  }
  check_round_trip(value, "\n");
  check_round_trip(value, "\r\n");
  return 0;
}
