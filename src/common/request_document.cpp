/*
 * Loads request documents from file bytes and provides accessors that read their members as Python
 * would. Bytes go through parse_request_document, which drops an optional UTF-8 byte-order mark,
 * checks the rest for UTF-8 errors and then parses it as JSON. parse_request_json adds the
 * requirement that the top level is an object. The key accessors run check_readable on each value
 * they return, so a value holding a lone surrogate text fails when it is read rather than when the
 * document is loaded.
 */
#include "src/common/request_document.h"

#include <string>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/python_values.h"
#include "src/common/unicode_text.h"

namespace velmora::common {

namespace {

Json parse_request_document(std::string_view bytes) {
  std::string_view text = bytes;
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  // Decoding the text after the mark refuses bad bytes as Python's reader does,
  // counting positions from there.
  if (const auto failure = utf8_decode_failure(text)) {
    // Positions count from after the mark: with a mark and a bad byte at file offset 5, the
    // reported start is 2.
    throw UnicodeDecodeError("utf-8", std::string(text), failure->start, failure->end,
                             failure->reason);
  }
  return parse_valid_utf8_json(text);
}

}  // namespace

Json load_request_json(const std::filesystem::path& path) {
  return parse_request_json(read_file_bytes(path));
}

Json parse_request_json(std::string_view bytes) {
  Json request = parse_request_document(bytes);
  if (!request.is_object()) throw ValueError("Request JSON must be an object");
  return request;
}

Json load_request_document(const std::filesystem::path& path) {
  return parse_request_document(read_file_bytes(path));
}

Json load_request(std::string_view path_text, bool any_value) {
  const std::filesystem::path file = path_from_text(path_text);
  return any_value ? load_request_document(file) : load_request_json(file);
}

}  // namespace velmora::common

namespace velmora::common {

void check_readable_members(const Json& request, std::span<const char* const> keys) {
  if (!request.is_object()) return;
  for (const auto& [key, value] : request.items()) {
    for (const char* read : keys) {
      if (key == read) check_readable(value);
    }
  }
}

const Json& require_key(const Json& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end()) throw KeyError(key, python_repr(Json(key)));
  check_readable(*found);
  return *found;
}

const Json& optional_key(const Json& object, const std::string& key) {
  // It is a function-local static, so the returned reference stays valid after the call.
  static const Json null_value;
  const auto found = object.find(key);
  if (found == object.end()) return null_value;
  check_readable(*found);
  return *found;
}

std::string request_path_text(const Json& value) {
  check_readable(value);
  if (!value.is_string()) {
    throw TypeError("expected str, bytes or os.PathLike object, not " + python_type_name(value));
  }
  return normalize_path(value.get_ref<const std::string&>());
}

Json params_object(const Json& params) {
  // False values such as 0, "" or [] become an empty object before the type check, so only true
  // non-objects raise.
  if (!truth_value(params)) return Json::object();
  if (!params.is_object()) {
    throw AttributeError("'" + python_type_name(params) + "' object has no attribute 'get'");
  }
  return params;
}

}  // namespace velmora::common
