/*
 * Runs one speech recognition job with the funasr toolkit through the embedded Python host and
 * shapes its result for the report. Before any model work, transcribe prepares the runtime,
 * imports AutoModel, checks the four required paths, runs the caller's output check, reads the
 * subtitle paths and resolves the device. It then reuses or rebuilds the kept model, calls
 * generate on the audio, and builds text and segments from the first record of the result.
 * report_json turns that Transcription into a JSON object.
 */
#include "src/scribe_runner/transcription.h"

#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_flavour.h"
#include "src/common/request_document.h"
#include "src/common/unicode_text.h"
#include "src/model_host/json_bridge.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/scribe_runner/asr_environment.h"
#include "src/scribe_runner/python_result.h"

namespace velmora::scribe_runner {
namespace {

using model_host::Object;

// Strips the decoded code points with common::strip instead of working on raw UTF-8 bytes.
std::string strip(std::string_view text) {
  const std::u32string decoded = common::decode_utf8(text);
  return common::encode_utf8(common::strip(decoded));
}

// A case-insensitive prefix test that lowers only ASCII A-Z by adding 32, so "CUDA:1" and "Cuda"
// match, while "cud" is too short.
bool starts_with_cuda(std::string_view device) {
  if (device.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char lower =
        static_cast<char>(device[i] >= 'A' && device[i] <= 'Z' ? device[i] + 32 : device[i]);
    if (lower != "cuda"[i]) return false;
  }
  return true;
}

bool cuda_available() {
  try {
    return model_host::import_module("torch").attr("cuda").call_method("is_available").truth();
  } catch (const model_host::JobEnd&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// The module search path as the missing-toolkit message lists it: each entry
// in single quotes with its backslashes doubled and nothing else escaped (not
// repr(), which would switch quotes for a folder such as O'Brien and escape
// control and non-ASCII space characters).
std::string search_path_text(const Object& search_path) {
  const Object str = model_host::import_attribute("builtins", "str");
  std::string text = "[";
  search_path.for_each([&](const Object& entry) {
    // The text starts as "[", so a length above one means an entry was already written and needs a
    // separator.
    if (text.size() > 1) text += ", ";
    // Going through str() first lets non-text entries print too; for example, C:\lib is written as
    // 'C:\\lib'.
    const Object doubled =
        str.call({entry}).call_method("replace", {Object::text("\\"), Object::text("\\\\")});
    text += "'" + doubled.printed_str() + "'";
  });
  return text + "]";
}

Object import_auto_model() {
  try {
    return model_host::import_attribute("funasr", "AutoModel");
  } catch (const model_host::ImportFailure& error) {
    const std::string search_path = search_path_text(model_host::import_attribute("sys", "path"));
    throw ToolkitMissing("Python package 'funasr' is not installed in the ASR environment: " +
                             std::string(error.what()) + "; sys.path=" + search_path,
                         error.exception());
  }
}

// request.get(key) or `fallback`, for the optional keys.
Object value_or(const Object& request, std::string_view key, std::string_view fallback) {
  const Object value = request.call_method("get", {Object::text(key)});
  // Any false value, such as None, "" or 0, gives the fallback, not only a missing key.
  return value.truth() ? value : Object::text(fallback);
}

struct JobPaths {
  std::string model;
  std::string vad_model;
  std::string punc_model;
  std::string audio;
};

JobPaths read_paths(const Object& request) {
  const auto path = [&](const char* key) {
    // These keys are read with item, not get, so a missing key raises from the lookup itself.
    return common::normalize_path(request.item(key).str());
  };
  JobPaths paths;
  paths.model = path("model_path");
  paths.vad_model = path("vad_model_path");
  paths.punc_model = path("punc_model_path");
  paths.audio = path("audio_path");
  return paths;
}

// request.get(key) as the path of a file the job will write: absent when
// false; otherwise a path text, as the synthesis runners read theirs, whose
// file can be replaced (checked now, so a lacking permission fails before the
// work rather than after it).
std::optional<std::string> output_path(const Object& request, std::string_view key) {
  const Object value = request.call_method("get", {Object::text(key)});
  if (!value.truth()) return std::nullopt;
  std::string path = common::request_path_text(model_host::from_python(value));
  common::check_replaceable(common::path_from_text(path));
  return path;
}

// Path(text).exists(): a name holding a NUL cannot name a file, so it is
// missing rather than an error.
bool path_text_exists(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  return common::path_exists(common::path_from_text(text));
}

void check_paths_exist(const JobPaths& paths) {
  // The order of this list decides which path is named when several are missing: the first one
  // here wins.
  const std::pair<const char*, const std::string*> checks[] = {
      {"FunASR Paraformer model", &paths.model},
      {"FunASR VAD model", &paths.vad_model},
      {"FunASR punctuation model", &paths.punc_model},
      {"Audio file", &paths.audio},
  };
  for (const auto& [label, path] : checks) {
    if (!path_text_exists(*path)) {
      throw common::Error(std::string(label) + " is missing: " + *path);
    }
  }
}

Object build_model(const Object& auto_model, const JobPaths& paths, const std::string& device) {
  const Object vad_kwargs = model_host::to_python(common::Json{{"max_single_segment_time", 60000}});
  return auto_model.call({}, {{"model", Object::text(paths.model)},
                              {"vad_model", Object::text(paths.vad_model)},
                              {"vad_kwargs", vad_kwargs},
                              {"punc_model", Object::text(paths.punc_model)},
                              {"device", Object::text(device)},
                              {"disable_update", Object::boolean(true)}});
}

}  // namespace

DeviceChoice resolve_device(std::string_view requested_device) {
  // An empty request and one that strips to nothing both end as DEFAULT_DEVICE; for example, "  "
  // strips to "" and becomes "cuda:0".
  std::string normalized = strip(requested_device.empty() ? DEFAULT_DEVICE : requested_device);
  if (normalized.empty()) normalized = DEFAULT_DEVICE;
  // Short-circuits, so torch is asked only for CUDA devices: "cpu" returns at once with no
  // warnings.
  if (!starts_with_cuda(normalized) || cuda_available()) return {normalized, {}};
  return {"cpu",
          {"CUDA device " + normalized +
           " was requested, but this ASR Python runtime cannot access CUDA; falling back to CPU."}};
}

bool KeptModel::matches(const std::string& model, const std::string& vad_model,
                        const std::string& punc_model, const std::string& device_text) const {
  // Only the device is compared as exact text, so "cuda:0" and "CUDA:0" count as different keys
  // and force a rebuild.
  return common::paths_equal(model, model_path) && common::paths_equal(vad_model, vad_model_path) &&
         common::paths_equal(punc_model, punc_model_path) && device_text == device;
}

Transcription transcribe(const Object& request) {
  // A fresh empty slot, so this overload always builds its own model, and the model is dropped
  // when the job returns.
  std::optional<KeptModel> model;
  return transcribe(request, model);
}

Transcription transcribe(const Object& request, std::optional<KeptModel>& kept,
                         const std::function<void()>& check_outputs) {
  ensure_asr_runtime_paths();
  const Object auto_model = import_auto_model();
  const JobPaths paths = read_paths(request);
  check_paths_exist(paths);
  // Runs after the existence checks but before the subtitle paths and the device are read.
  if (check_outputs) check_outputs();
  std::optional<std::string> subtitle_srt_path = output_path(request, "subtitle_srt_path");
  std::optional<std::string> subtitle_vtt_path = output_path(request, "subtitle_vtt_path");
  DeviceChoice device = resolve_device(value_or(request, "device", DEFAULT_DEVICE).str());

  if (!kept || !kept->matches(paths.model, paths.vad_model, paths.punc_model, device.device)) {
    if (kept) {
      // The old model is dropped and unused memory released before the new build starts. If
      // build_model then throws, `kept` stays empty.
      kept.reset();
      model_host::release_unused_memory();
    }
    // Stores the key with the model, so the next job's matches call compares against exactly these
    // paths and device.
    kept = KeptModel{paths.model, paths.vad_model, paths.punc_model, device.device,
                     build_model(auto_model, paths, device.device)};
  }
  // The first safe point after the model build, which nothing cuts short:
  // the model stays kept whatever stops the job here.
  model_host::check_interrupts();
  const Object result = kept->model.call_method("generate", {},
                                                {{"input", Object::text(paths.audio)},
                                                 {"batch_size_s", Object::integer(300)},
                                                 {"output_timestamp", Object::boolean(true)}});

  const ResultTree tree = tree_from_python(result);
  // Only the first record is used. With none, transcript_text stays empty and format_segments
  // receives the empty optional.
  const std::optional<Id> record = first_record_id(tree, ResultTree::root);
  Transcription transcription;
  // Kept as the Python object in whatever type the request gave; conversion to JSON waits for
  // report_json.
  transcription.language = value_or(request, "language", DEFAULT_LANGUAGE);
  if (record) transcription.transcript_text = text_or_empty(tree, tree.member(*record, U"text"));
  transcription.segments = format_segments(tree, record);
  // The device choice is the only source of the report's warnings.
  transcription.warnings = std::move(device.warnings);
  transcription.subtitle_srt_path = std::move(subtitle_srt_path);
  transcription.subtitle_vtt_path = std::move(subtitle_vtt_path);
  return transcription;
}

common::Json report_json(const Transcription& transcription) {
  common::Json report = common::Json::object();
  report["engine"] = "funasr";
  // A language value that cannot become JSON fails here, when the report is built, after
  // recognition has already run.
  report["language"] = model_host::from_python(transcription.language);
  // transcript_text is held as code points and stored in the report as UTF-8.
  report["transcript_text"] = common::encode_utf8(transcription.transcript_text);
  report["segments"] = segments_json(transcription.segments);
  report["warnings"] = transcription.warnings;
  return report;
}

}  // namespace velmora::scribe_runner
