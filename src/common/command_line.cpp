/*
 * Reads a runner's arguments as argparse reads one required --request option, returning the path
 * or throwing CommandLineExit with the status and the text to print. parse_request_command_line
 * scans the arguments once, checking help before --request and collecting everything else;
 * help_text and usage_error both start from usage_line.
 */
#include "src/common/command_line.h"

#include <algorithm>
#include <optional>

namespace velmora::common {
namespace {

constexpr std::string_view REQUEST_OPTION = "--request";
constexpr std::string_view HELP_OPTION = "--help";

std::string usage_line(const ParserSettings& parser) {
  return "usage: " + parser.prog + " [-h] --request REQUEST\n";
}

[[noreturn]] void usage_error(const ParserSettings& parser, const std::string& message) {
  throw CommandLineExit(2, usage_line(parser) + parser.prog + ": error: " + message + "\n");
}

// argparse treats a negative number (-5, -.5, -1.5, but not -5.) and "-x y"
// as values, not as options.
bool looks_like_option(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg.find(' ') != std::string_view::npos) return false;
  const std::string_view rest = arg.substr(1);
  // A number must end in a digit, and the loop then allows one dot and digits only: "-.5" and
  // "-1.5" stay values, while "-5." and "-1.2.3" (second dot) count as options.
  bool number = rest.back() >= '0' && rest.back() <= '9';
  bool dot = false;
  for (char c : rest) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c < '0' || c > '9') {
      number = false;
      break;
    }
  }
  return !number;
}

// A long option given by a prefix of its name, as argparse allows ("--req").
bool abbreviates(std::string_view given, std::string_view option) {
  // Needs more than two characters, so "--" alone abbreviates nothing; "--req" matches
  // "--request", but "--requestx" does not.
  return given.size() > 2 && option.substr(0, given.size()) == given;
}

}  // namespace

std::string program_name(std::string_view argv0) {
  const auto slash = argv0.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

std::string help_text(const ParserSettings& parser) {
  const std::string help_flags = "-h, --help";
  const std::string request_flags = "--request REQUEST";
  // The help column is two past the longer flag text: max(10, 17) + 2 = 19, so "-h, --help" gets
  // nine spaces of padding and "--request REQUEST" gets two.
  const std::size_t column = std::max(help_flags.size(), request_flags.size()) + 2;
  auto row = [&](const std::string& flags, const std::string& help) {
    return "  " + flags + std::string(column - flags.size(), ' ') + help + "\n";
  };
  return usage_line(parser) + "\n" + parser.description + "\n\noptions:\n" +
         row(help_flags, "show this help message and exit") +
         row(request_flags, parser.request_help);
}

RequestArguments parse_request_command_line(const std::vector<std::string>& argv,
                                            const ParserSettings& parser) {
  std::optional<std::string> request;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The marker and everything after it count as unrecognized, so they lead to a usage error
    // rather than being read as --request.
    if (arg == "--") {
      unrecognized.insert(unrecognized.end(), argv.begin() + i, argv.end());
      break;
    }
    const auto equals = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, equals);
    if (arg == "-h" ||
        (arg.starts_with("--") && equals == std::string::npos && abbreviates(arg, HELP_OPTION))) {
      throw CommandLineExit(0, help_text(parser));
    }
    // Reached only when help came with something attached: "-hx" reports 'x', and "--help=x" or
    // "--he=x" report the text after '='.
    if (arg.starts_with("-h") || (arg.starts_with("--") && abbreviates(name, HELP_OPTION))) {
      const std::string extra =
          equals == std::string::npos ? arg.substr(2) : arg.substr(equals + 1);
      usage_error(parser, "argument -h/--help: ignored explicit argument '" + extra + "'");
    }
    if (arg.starts_with("--") && abbreviates(name, REQUEST_OPTION)) {
      // Overwriting keeps the last --request given; "--request=" gives an empty path, and a
      // following "-5" is taken as the value, not as an option.
      if (equals != std::string::npos) {
        request = arg.substr(equals + 1);
      } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
        request = argv[++i];
      } else {
        usage_error(parser, "argument --request: expected one argument");
      }
      continue;
    }
    unrecognized.push_back(arg);
  }
  // A missing --request is reported before any unrecognized argument.
  if (!request) usage_error(parser, "the following arguments are required: --request");
  if (!unrecognized.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < unrecognized.size(); ++i) {
      joined += (i == 0 ? "" : " ") + unrecognized[i];
    }
    usage_error(parser, "unrecognized arguments: " + joined);
  }
  return RequestArguments{*request};
}

}  // namespace velmora::common
