#include "src/runner_kit/request_values.h"

#include "src/common/errors.h"
#include "src/common/request_document.h"

namespace velmora::runner_kit {

using common::Json;

Json param(const Json& params, const char* key, const Json& fallback) {
  const auto found = params.find(key);
  return found == params.end() ? fallback : *found;
}

std::string request_path(const Json& request, const char* key) {
  return common::request_path_text(common::require_key(request, key));
}

std::optional<std::string> ffmpeg_exe(const Json& request) {
  const Json& value = common::optional_key(request, "ffmpeg_exe");
  if (!common::truth_value(value)) return std::nullopt;
  if (!value.is_string()) {
    throw common::TypeError("ffmpeg_exe must be a string, not " + common::python_type_name(value));
  }
  return value.get<std::string>();
}

}  // namespace velmora::runner_kit
