#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/command_line.h"
#include "src/common/json_value.h"

namespace velmora::scribe_runner {

// The runner's command line: one required option, --request PATH.
common::ParserSettings parser_settings(std::string prog);

// Reads the request document at `path`: UTF-8 with an optional byte-order
// mark, any JSON value (transcribe refuses what is not a mapping). Throws
// FileNotFoundError or OSError when the file cannot be read, ValueError for
// invalid UTF-8 or JSON, and common::check_readable's ValueError for a lone
// surrogate text under a key the job reads (one under another key is kept).
common::Json load_request(const std::filesystem::path& path);

// Runs one job from the command line `arguments` (without the program name):
// parses them, reads the request, transcribes, then writes the subtitle
// files the request asks for and the report, each after creating its folder
// chain and replacing an existing file atomically. A report path naming the
// audio file or a folder is refused before the transcription. Returns 0, or 1
// when that check or transcribe failed: then "FunASR failed: <message>" (line
// breaks in the message escaped) is the one line written to `err` and no
// report is written. A report path that is not a text is a TypeError when the
// report is written. Help and usage
// errors throw common::CommandLineExit; errors reading the request or writing
// the report, interrupts and exit requests propagate.
// The single argument "--serve" runs a serve session on standard input and
// output instead (runner_kit::serve), keeping the loaded model between jobs.
int main(const std::vector<std::string>& arguments, const std::string& prog,
         const std::function<void(std::string_view)>& err);

}  // namespace velmora::scribe_runner
