#include "src/scribe_runner/entry.h"

#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "src/model_host/console_program.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_errors.h"
#include "src/runner_kit/serve_session.h"
#include "src/scribe_runner/transcription.h"

namespace velmora::scribe_runner {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Writes the report and returns its path text.
std::string write_report(const model_host::Object& request, const Transcription& transcription) {
  const std::string report_path = common::normalize_path(request.item("report_path").str());
  const common::Json report = report_json(transcription);
  common::create_directories(common::path_from_text(common::parent_path(report_path)));
  common::write_report(common::path_from_text(report_path), report);
  return report_path;
}

// write_report for a served job: a failure there is not the job's "FunASR
// failed" but the unhandled error the one-job program ends with.
std::string write_report_unguarded(const model_host::Object& request,
                                   const Transcription& transcription) {
  try {
    return write_report(request, transcription);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const std::exception& error) {
    throw runner_kit::UnguardedFailure(runner_kit::unhandled_error_line(error));
  }
}

// Jobs from standard input with the recognition model kept between them
// (transcribe's KeptModel rule). Ctrl+C and SIGTERM end the session with 130
// and 143 as statuses, since the interpreter that runs us would otherwise
// die by the signal.
int serve(const std::function<void(std::string_view)>& err) {
  std::optional<KeptModel> kept;
  const runner_kit::ServeSettings settings{"FunASR failed: ", false, [](const std::string& path) {
                                             return load_request(common::path_from_text(path));
                                           }};
  const runner_kit::Console console{err};
  try {
    return runner_kit::serve(
        settings, console,
        [&](const common::Json& json, double, const runner_kit::ProgressCallback&) {
          const model_host::Object request = model_host::to_python(json);
          const Transcription transcription = transcribe(request, kept);
          return write_report_unguarded(request, transcription);
        });
  } catch (const model_host::Interrupted&) {
    err("KeyboardInterrupt\n");
    return model_host::kInterruptedExitStatus;
  } catch (const model_host::ExitRequested& exit) {
    if (!exit.message().empty()) err(exit.message() + "\n");
    return exit.status();
  }
}

}  // namespace

common::ParserSettings parser_settings(std::string prog) {
  return common::ParserSettings{std::move(prog), "Run local FunASR transcription"};
}

common::Json load_request(const std::filesystem::path& path) {
  std::string text = common::read_file_bytes(path);
  if (std::string_view(text).starts_with(UTF8_BOM)) text.erase(0, UTF8_BOM.size());
  return common::parse_json(text);
}

int main(const std::vector<std::string>& arguments, const std::string& prog,
         const std::function<void(std::string_view)>& err) {
  if (runner_kit::serve_requested(std::nullopt, arguments)) return serve(err);
  const common::RequestArguments parsed =
      common::parse_request_command_line(arguments, parser_settings(prog));
  const model_host::Object request =
      model_host::to_python(load_request(common::path_from_text(parsed.request)));
  Transcription transcription;
  try {
    transcription = transcribe(request);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const std::exception& error) {
    err("FunASR failed: " + std::string(error.what()) + "\n");
    return 1;
  }
  write_report(request, transcription);
  return 0;
}

}  // namespace velmora::scribe_runner
