#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/command_line.h"
#include "src/common/json_value.h"

namespace velmora::runner_kit {

// Where the runner writes its failure line: the console program writes to the
// process's standard error, the Python module to sys.stderr.
struct Console {
  std::function<void(std::string_view)> err;
};

// How one synthesis runner's entry speaks: its command line, the text that
// starts its failure line, and whether the failure's traceback follows it.
struct EntrySettings {
  common::ParserSettings parser;
  std::string failure_prefix;
  bool traceback = false;
  // The request keys the job reads: a lone surrogate text under one of them
  // is refused with the request, before the job; one under another key is
  // never examined.
  std::vector<const char*> read_keys;
};

// One job: the request document, its wall-clock start time and the path
// text of the file it was read from (which no output may replace).
using Job = std::function<void(const common::Json& request, double started,
                               const std::string& request_file)>;

// Runs one job from the command line: parses `argv` (when absent or empty, the
// process's `process_arguments` after the program name), reads the request,
// notes the start time and calls `job`. Returns 0 on success; an ordinary
// error of the job is written to `console.err` as one line, failure prefix and
// message, followed by its traceback when the settings ask for it, and gives 1.
// Command-line errors and help throw common::CommandLineExit; errors reading
// the request, interrupts and exit requests are not guarded and propagate.
int run_guarded_main(const std::optional<std::vector<std::string>>& argv,
                     const std::vector<std::string>& process_arguments, const Console& console,
                     const EntrySettings& settings, const Job& job);

// The failure line of a job that raised `error`, without its line break:
// `prefix`, then the message with its line breaks escaped. The one-job program
// prints it and a served job's failed event carries it, so both read alike.
std::string failure_line(std::string_view prefix, const std::exception& error);

// The traceback of a failed job: Python's own text (with the toolkit's
// frames) when the error came from Python, otherwise the header, the job's
// frame and "Kind: message" as Python would print them for our own errors.
std::string traceback_text(const std::exception& error);

}  // namespace velmora::runner_kit
