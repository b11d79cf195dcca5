#include "src/scribe_runner/entry.h"

#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_errors.h"
#include "src/scribe_runner/transcription.h"

namespace velmora::scribe_runner {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The report path is read as Path(request["report_path"]) reads it: any value
// that is not a text fails here, never becomes a file named "None".
void write_report(const common::Json& request, const Transcription& transcription) {
  const std::string report_path =
      common::request_path_text(common::require_key(request, "report_path"));
  const common::Json report = report_json(transcription);
  common::create_directories(common::path_from_text(common::parent_path(report_path)));
  common::write_report(common::path_from_text(report_path), report);
}

// Before any work: a report written over the recording, or where a folder
// stands, would destroy the user's input or fail only after the whole
// transcription. Values the job reads differently are left to their steps.
void check_report_path(const common::Json& request) {
  if (!request.is_object()) return;
  const common::Json& report = common::optional_key(request, "report_path");
  if (!report.is_string()) return;
  const std::string report_path = common::request_path_text(report);
  const auto path = common::path_from_text(report_path);
  if (common::path_is_directory(path)) {
    common::throw_os_error(std::make_error_code(std::errc::is_a_directory), report_path);
  }
  const common::Json& audio = common::optional_key(request, "audio_path");
  if (audio.is_string() &&
      common::names_same_file(common::path_from_text(common::request_path_text(audio)), path)) {
    throw common::ValueError("report_path names the same file as audio_path: " +
                             common::python_repr(common::Json(report_path)));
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
  const common::RequestArguments parsed =
      common::parse_request_command_line(arguments, parser_settings(prog));
  const common::Json document = load_request(common::path_from_text(parsed.request));
  const model_host::Object request = model_host::to_python(document);
  Transcription transcription;
  try {
    check_report_path(document);
    transcription = transcribe(request);
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const std::exception& error) {
    err("FunASR failed: " + common::failure_line_text(error.what()) + "\n");
    return 1;
  }
  write_report(document, transcription);
  return 0;
}

}  // namespace velmora::scribe_runner
