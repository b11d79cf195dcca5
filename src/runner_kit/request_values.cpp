/*
 * Reads the shared fields of a synthesis request into a SynthesisRequest. Each reader throws a
 * common::Error subclass at the first missing or mistyped key, so the job fails at the step that
 * read it. read_runtime_key reuses two readers but turns those errors into an empty result.
 */
#include "src/runner_kit/request_values.h"

#include "src/common/errors.h"
#include "src/common/python_values.h"
#include "src/common/request_document.h"

namespace velmora::runner_kit {

using common::Json;

std::vector<const char*> synthesis_request_keys(std::span<const char* const> extra) {
  // Required keys come first, then the optional ones, then the runner's extras; duplicates are
  // kept as given.
  std::vector<const char*> keys(std::begin(SYNTHESIS_REQUIRED_KEYS),
                                std::end(SYNTHESIS_REQUIRED_KEYS));
  keys.insert(keys.end(), std::begin(SYNTHESIS_OPTIONAL_KEYS), std::end(SYNTHESIS_OPTIONAL_KEYS));
  keys.insert(keys.end(), extra.begin(), extra.end());
  return keys;
}

Json param(const Json& params, const char* key, const Json& fallback) {
  const auto found = params.find(key);
  // Uses find rather than a default lookup, so a key that is present with a null value returns
  // null, not the fallback.
  return found == params.end() ? fallback : *found;
}

std::string request_path(const Json& request, const char* key) {
  return common::request_path_text(common::require_key(request, key));
}

std::optional<std::string> optional_request_path(const Json& request, const char* key) {
  const Json& value = common::optional_key(request, key);
  // A present null or empty string counts as absent, the same as a missing key.
  if (!common::truth_value(value)) return std::nullopt;
  return common::request_path_text(value);
}

std::optional<std::string> ffmpeg_exe(const Json& request) {
  const Json& value = common::optional_key(request, "ffmpeg_exe");
  if (!common::truth_value(value)) return std::nullopt;
  // Only a true value reaches this check, so a true number such as 5 throws TypeError naming its
  // Python type.
  if (!value.is_string()) {
    throw common::TypeError("ffmpeg_exe must be a string, not " + common::python_type_name(value));
  }
  return value.get<std::string>();
}

void read_model_paths(const Json& request, SynthesisRequest& job) {
  job.repo_dir = request_path(request, "repo_dir");
  job.model_dir = request_path(request, "model_dir");
}

void read_output_paths(const Json& request, SynthesisRequest& job) {
  job.output_wav_path = request_path(request, "output_wav_path");
  job.output_lip16k_wav_path = request_path(request, "output_lip16k_wav_path");
  job.report_path = request_path(request, "report_path");
}

void read_reference_and_params(const Json& request, std::string_view runner,
                               SynthesisRequest& job) {
  job.reference_audio_path = common::optional_key(request, "reference_audio_path");
  // The raw value is already stored in job when this ValueError is thrown.
  if (!common::truth_value(job.reference_audio_path)) {
    throw common::ValueError(std::string(runner) +
                             " zero-shot synthesis requires reference_audio_path");
  }
  read_params(request, job);
}

void read_params(const Json& request, SynthesisRequest& job) {
  job.params = common::params_object(common::optional_key(request, "params"));
  // The default of true applies only when the key is missing; a present null reads as false
  // through truth_value.
  job.fp16 = common::truth_value(param(job.params, "fp16", Json(true)));
}

std::optional<SynthesisRequest> read_runtime_key(const Json& request) {
  try {
    SynthesisRequest key;
    read_model_paths(request, key);
    read_params(request, key);
    return key;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

}  // namespace velmora::runner_kit
