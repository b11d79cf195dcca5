// Request loading: any bytes give a request object or one of the documented
// errors. A request read back from its own report text is the same request,
// a byte-order mark changes nothing, and the parsed tree stays within the
// nesting and integer limits. Any document nlohmann's strict parser takes is
// taken too. A request holding a lone surrogate escape is read; reading it
// whole, or writing it, is refused with the position of such an escape.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/errors.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using velmora::common::Json;
namespace common = velmora::common;

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::size_t MAX_DEPTH = 1000;
constexpr std::size_t MAX_INTEGER_DIGITS = 4300;

// The outcome of reading one document: the request, or the error's kind and text.
struct Outcome {
  std::optional<Json> request;
  std::string error_kind;
  std::string error_text;
};

Outcome load(std::string_view bytes) {
  try {
    return {common::parse_request_json(bytes), {}, {}};
  } catch (const common::ValueError& error) {
    // Every refusal of the bytes is a ValueError (JSONDecodeError and
    // UnicodeDecodeError are ValueErrors too); anything else escapes and
    // ends the run.
    return {std::nullopt, error.kind(), error.what()};
  }
}

std::size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// The 64-bit integer forms: a signed value for everything that fits in one,
// an unsigned value only beyond the signed range, decimal text (no leading
// zero, within Python's digit limit) only beyond both.
void check_integers(const Json& value) {
  if (value.is_structured()) {
    for (const auto& item : value) check_integers(item);
    return;
  }
  if (value.is_number_unsigned()) {
    FUZZ_CHECK(value.get<std::uint64_t>() >
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }
  if (value.is_binary() && !common::is_lone_surrogate_text(value)) {
    FUZZ_CHECK(common::is_big_integer(value));
    const std::string text = common::big_integer_text(value);
    const bool negative = text.starts_with('-');
    const std::string digits = text.substr(negative ? 1 : 0);
    FUZZ_CHECK(!digits.empty() && digits.size() <= MAX_INTEGER_DIGITS);
    FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(digits[0] != '0');
    // Beyond 64 bits: more digits than the limits, or as many and larger.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    FUZZ_CHECK(digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit));
  }
}

// The refusal of reading `value` whole, or nothing.
std::optional<std::string> read_refusal(const Json& value) {
  try {
    common::check_readable(value);
    return std::nullopt;
  } catch (const common::ValueError& error) {
    return std::string(error.what());
  }
}

// A refusal names the position of a "\u" escape of `text` (the document after
// any byte-order mark), counted in code points, and the writer refuses alike.
void check_lone_surrogate_refusal(const Json& request, std::string_view text,
                                  const std::string& refused) {
  constexpr std::string_view PREFIX = "Lone surrogate in \\uXXXX escape: line ";
  FUZZ_CHECK(refused.starts_with(PREFIX));
  const std::size_t at = refused.rfind("(char ");
  FUZZ_CHECK(at != std::string::npos);
  const std::size_t chars = std::stoul(refused.substr(at + 6));
  std::size_t byte = 0;
  for (std::size_t seen = 0; byte < text.size(); ++byte) {
    if ((static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80) continue;
    if (seen == chars) break;
    ++seen;
  }
  FUZZ_CHECK(text.substr(byte, 2) == "\\u");
  std::optional<std::string> written;
  try {
    common::dumps_indented(request);
  } catch (const common::ValueError& error) {
    written = error.what();
  }
  FUZZ_CHECK(written == refused);
}

void check_request(const Json& request, std::string_view text) {
  FUZZ_CHECK(request.is_object());
  FUZZ_CHECK(depth_of(request) <= MAX_DEPTH);
  check_integers(request);
  if (const auto refused = read_refusal(request)) {
    check_lone_surrogate_refusal(request, text, *refused);
    return;
  }
  // The report writer's text of the request reads back as the same request.
  const Outcome again = load(common::dumps_indented(request));
  FUZZ_CHECK(again.request && velmora::fuzz::same_value(*again.request, request));
}

// An input starting with '#' is a value wrapped in about a thousand arrays,
// so that the nesting limit is met: 1000 levels are read, 1001 are not.
void check_nesting_limit(std::string_view inner, std::size_t levels) {
  std::string wrapped = "{\"k\": ";
  wrapped.append(levels, '[');
  wrapped += inner;
  wrapped.append(levels, ']');
  wrapped += "}";
  const Outcome outer = load(wrapped);
  std::optional<Json> value;
  try {
    value = common::parse_json(inner);
  } catch (const common::ValueError&) {
  }
  if (!value) {
    // Not a value of its own ("", "1, 2", "], [") the wrapping may still
    // complete; then only the limit holds. (Writing out a thousand indented
    // levels would cost a megabyte of text a run.)
    if (outer.request) FUZZ_CHECK(depth_of(*outer.request) <= MAX_DEPTH);
    return;
  }
  const bool fits = 1 + levels + depth_of(*value) <= MAX_DEPTH;
  FUZZ_CHECK(outer.request.has_value() == fits);
  if (!fits) return;
  const Json* level = &(*outer.request)["k"];
  for (std::size_t i = 0; i < levels; ++i) {
    FUZZ_CHECK(level->is_array() && level->size() == 1);
    level = &(*level)[0];
  }
  FUZZ_CHECK(velmora::fuzz::same_value(*level, *value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 2 && bytes[0] == '#') {
    check_nesting_limit(bytes.substr(2), 992 + static_cast<unsigned char>(bytes[1]) % 10);
    return 0;
  }
  const Outcome outcome = load(bytes);
  if (outcome.request) {
    check_request(*outcome.request, bytes.starts_with(BOM) ? bytes.substr(BOM.size()) : bytes);
  }

  // A byte-order mark in front changes nothing, unless the text has one
  // already (only one is taken off).
  if (!bytes.starts_with(BOM)) {
    const Outcome marked = load(std::string(BOM) + std::string(bytes));
    FUZZ_CHECK(marked.request.has_value() == outcome.request.has_value());
    if (outcome.request) {
      FUZZ_CHECK(velmora::fuzz::same_value(*marked.request, *outcome.request));
    } else {
      FUZZ_CHECK(marked.error_kind == outcome.error_kind);
      FUZZ_CHECK(marked.error_text == outcome.error_text);
    }
  }

  // What nlohmann's strict parser takes as an object within the limits is a
  // request here as well. (nlohmann ends the text at a NUL; Python does not.)
  const Json strict = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!strict.is_discarded() && strict.is_object() && !bytes.starts_with(BOM) &&
      bytes.find('\0') == std::string_view::npos && depth_of(strict) <= MAX_DEPTH &&
      size < MAX_INTEGER_DIGITS) {
    FUZZ_CHECK(outcome.request.has_value());
  }
  return 0;
}
