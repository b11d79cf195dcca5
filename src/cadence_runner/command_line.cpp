/*
 * Thin wrappers that give the shared request command-line parser this runner's program name and
 * description, and hand request-document loading to the shared loader.
 */
#include "src/cadence_runner/command_line.h"

#include "src/common/request_document.h"

namespace velmora::cadence_runner {

common::ParserSettings parser_settings(std::string prog) {
  return common::ParserSettings{std::move(prog), "Run CosyVoice3 synthesis."};
}

// `prog` is moved into the parser settings.
common::RequestArguments parse_args(const std::vector<std::string>& argv, std::string prog) {
  return common::parse_request_command_line(argv, parser_settings(std::move(prog)));
}

common::Json load_json(const std::filesystem::path& path) {
  return common::load_request_json(path);
}

}  // namespace velmora::cadence_runner
