#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common {

// What a runner's command line looks like: the program name shown in usage
// lines and its description. Every runner takes the one option --request PATH.
struct ParserSettings {
  std::string prog;
  std::string description;
  std::string request_help = "Path to request JSON";
};

// The parsed command line.
struct RequestArguments {
  std::string request;
};

// The command line asked the process to end: -h/--help (status 0, the help text
// for standard output) or a usage error (status 2, the usage line and the error
// for standard error). Library code never exits; the program's main does.
class CommandLineExit : public std::exception {
 public:
  CommandLineExit(int status, std::string output) : status_(status), output_(std::move(output)) {}
  int status() const noexcept { return status_; }
  // The full text to print, ending with a newline.
  const std::string& output() const noexcept { return output_; }
  bool to_stdout() const noexcept { return status_ == 0; }
  const char* what() const noexcept override { return output_.c_str(); }

 private:
  int status_;
  std::string output_;
};

// Parses `argv` (without the program name) the way Python's argparse parses a
// parser with one required option --request: "--request PATH", "--request=PATH"
// and unambiguous prefixes ("--req PATH") work, the last one given wins, -h and
// --help print the help. Throws CommandLineExit for help and for usage errors.
RequestArguments parse_request_command_line(const std::vector<std::string>& argv,
                                            const ParserSettings& parser);

// The help text of `parser`, as printed by -h.
std::string help_text(const ParserSettings& parser);

// The program name as argparse shows it: the last component of argv[0].
std::string program_name(std::string_view argv0);

}  // namespace velmora::common
