#include "src/common/request_document.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/unicode_text.h"

namespace velmora::common {

std::string read_file_bytes(const std::filesystem::path& path) {
  const FileHandle file = open_file(path, "rb");
  std::string bytes;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
  // Reading a directory opens fine on POSIX and fails here with EISDIR.
  if (std::ferror(file.get())) {
    throw_os_error(std::error_code(errno, std::generic_category()), path_text(path));
  }
  return bytes;
}

Json load_request_json(const std::filesystem::path& path) {
  const std::string bytes = read_file_bytes(path);
  std::string_view text = bytes;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // Decoding the text after the mark refuses bad bytes as Python's reader does,
  // counting positions from there.
  if (const auto failure = utf8_decode_failure(text)) {
    throw UnicodeDecodeError("utf-8", std::string(text), failure->start, failure->end,
                             failure->reason);
  }
  Json request = parse_json(text);
  if (!request.is_object()) throw ValueError("Request JSON must be an object");
  return request;
}

}  // namespace velmora::common

namespace velmora::common {

const Json& require_key(const Json& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end()) throw KeyError(key);
  return *found;
}

const Json& optional_key(const Json& object, const std::string& key) {
  static const Json null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

std::string request_path_text(const Json& value) {
  if (!value.is_string()) {
    throw TypeError("expected str, bytes or os.PathLike object, not " + python_type_name(value));
  }
  return normalize_path(value.get_ref<const std::string&>());
}

Json params_object(const Json& params) {
  if (!truth_value(params)) return Json::object();
  if (!params.is_object()) {
    throw AttributeError("'" + python_type_name(params) + "' object has no attribute 'get'");
  }
  return params;
}

}  // namespace velmora::common
