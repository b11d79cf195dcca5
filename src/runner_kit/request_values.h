#pragma once

#include <optional>
#include <string>

#include "src/common/json_value.h"

namespace velmora::runner_kit {

// params.get(key, fallback): the fallback only for a missing key (a present
// null stays null).
common::Json param(const common::Json& params, const char* key, const common::Json& fallback);

// request[key] as a path in the platform's normal text form. Throws KeyError
// 'key' when it is missing and TypeError when it is not a string.
std::string request_path(const common::Json& request, const char* key);

// request.get("ffmpeg_exe"): absent when missing, null or empty (no ffmpeg,
// the lip-sync file is then a copy). Throws TypeError for a true value that is
// not a string.
std::optional<std::string> ffmpeg_exe(const common::Json& request);

}  // namespace velmora::runner_kit
