#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/common/json_value.h"

namespace velmora::common {

// The text Python's json.dumps(value, indent=2, ensure_ascii=False) produces,
// with `newline` between lines (the report uses the platform's line separator).
std::string dumps_indented(const Json& value, std::string_view newline = "\n");

// The one-line text of json.dumps(value, ensure_ascii=False,
// separators=(",", ":")): control characters escaped, so it never holds a
// line break.
std::string dumps_line(const Json& value);

// Writes the report document at `path` in the platform's text form (lines
// separated by platform_newline()), replacing an existing file through a
// temporary beside it (write_file_atomically), so a crash never leaves a
// half-written report behind. A missing or unwritable directory is an OSError
// naming the path.
void write_report(const std::filesystem::path& path, const Json& report);

}  // namespace velmora::common
