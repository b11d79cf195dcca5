#include "src/scribe_runner/entry.h"

#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/report_writer.h"
#include "src/common/request_document.h"
#include "src/common/subtitles.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_errors.h"
#include "src/scribe_runner/subtitle_cues.h"
#include "src/scribe_runner/transcription.h"

namespace velmora::scribe_runner {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The subtitle files the request asks for, each in its folder chain.
void write_subtitle_files(const Transcription& transcription) {
  const auto& srt_path = transcription.subtitle_srt_path;
  const auto& vtt_path = transcription.subtitle_vtt_path;
  if (!srt_path && !vtt_path) return;
  const std::vector<common::SubtitleCue> cues = subtitle_cues(transcription.segments);
  if (srt_path) {
    common::write_subtitles(common::path_from_text(*srt_path), cues, common::SubtitleFormat::srt);
  }
  if (vtt_path) {
    common::write_subtitles(common::path_from_text(*vtt_path), cues,
                            common::SubtitleFormat::webvtt);
  }
}

// The subtitles come before the report, so that a report always means the
// whole job's output is there.
void write_report(const model_host::Object& request, const Transcription& transcription) {
  const std::string report_path = common::normalize_path(request.item("report_path").str());
  const common::Json report = report_json(transcription);
  write_subtitle_files(transcription);
  common::create_directories(common::path_from_text(common::parent_path(report_path)));
  common::write_report(common::path_from_text(report_path), report);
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
