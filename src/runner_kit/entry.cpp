#include "src/runner_kit/entry.h"

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/request_document.h"
#include "src/model_host/python_errors.h"
#include "src/runner_kit/report_parts.h"

namespace velmora::runner_kit {

int run_guarded_main(const std::optional<std::vector<std::string>>& argv,
                     const std::vector<std::string>& process_arguments, const Console& console,
                     const EntrySettings& settings, const Job& job) {
  const bool given = argv.has_value() && !argv->empty();
  const common::RequestArguments arguments =
      common::parse_request_command_line(given ? *argv : process_arguments, settings.parser);
  const common::Json request = common::load_request_json(common::path_from_text(arguments.request));
  common::check_readable_members(request, settings.read_keys);
  const double started = wall_clock_now();
  try {
    job(request, started, arguments.request);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const std::exception& error) {
    std::string text = failure_line(settings.failure_prefix, error) + "\n";
    if (settings.traceback) text += traceback_text(error);
    console.err(text);
    return 1;
  }
  return 0;
}

std::string failure_line(std::string_view prefix, const std::exception& error) {
  const auto* ours = dynamic_cast<const common::Error*>(&error);
  return std::string(prefix) + common::failure_line_text(ours ? ours->message() : error.what());
}

std::string traceback_text(const std::exception& error) {
  if (const auto* python = dynamic_cast<const model_host::PythonError*>(&error)) {
    if (!python->traceback_text().empty()) return python->traceback_text();
  }
  const auto* ours = dynamic_cast<const common::Error*>(&error);
  const std::string kind = ours != nullptr ? ours->kind() : "RuntimeError";
  return "Traceback (most recent call last):\n  run_synthesis (native code)\n" + kind + ": " +
         error.what() + "\n";
}

}  // namespace velmora::runner_kit
