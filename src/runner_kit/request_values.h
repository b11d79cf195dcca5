#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/json_value.h"

namespace velmora::runner_kit {

// The request keys both synthesis jobs read or echo: request[key] for the
// required ones, request.get(key) for the optional ones.
inline constexpr const char* SYNTHESIS_REQUIRED_KEYS[] = {
    "repo_dir",    "model_dir", "output_wav_path", "output_lip16k_wav_path",
    "report_path", "text",      "model_id"};
inline constexpr const char* SYNTHESIS_OPTIONAL_KEYS[] = {"reference_audio_path", "params",
                                                          "ffmpeg_exe"};

// Every key a synthesis job reads: the shared ones and `extra` ones of one
// runner.
std::vector<const char*> synthesis_request_keys(std::span<const char* const> extra = {});

// params.get(key, fallback): the fallback only for a missing key (a present
// null stays null).
common::Json param(const common::Json& params, const char* key, const common::Json& fallback);

// request[key] as a path in the platform's normal text form. Throws KeyError
// 'key' when it is missing and TypeError when it is not a string.
std::string request_path(const common::Json& request, const char* key);

// request.get(key) as a path in the platform's normal text form, for an
// optional output: absent when missing or false (null, ""), else
// request_path's TypeError for a value that is not a string.
std::optional<std::string> optional_request_path(const common::Json& request, const char* key);

// request.get("ffmpeg_exe"): absent when missing, null or empty (no ffmpeg,
// the lip-sync file is then a copy). Throws TypeError for a true value that is
// not a string.
std::optional<std::string> ffmpeg_exe(const common::Json& request);

// What both synthesis jobs read from their request, under the request's own
// key names, filled in the order the job reads them: a missing key fails the
// job at its step. A runner's job extends it with its own values.
struct SynthesisRequest {
  std::string repo_dir;
  std::string model_dir;
  std::string output_wav_path;
  std::string output_lip16k_wav_path;
  std::string report_path;
  common::Json reference_audio_path;
  common::Json params;
  bool fp16 = true;
  std::optional<std::string> ffmpeg_exe;
  common::Json text;
};

// repo_dir, then model_dir (request_path's errors).
void read_model_paths(const common::Json& request, SynthesisRequest& job);

// output_wav_path, output_lip16k_wav_path, then report_path.
void read_output_paths(const common::Json& request, SynthesisRequest& job);

// params (a false value reads as {}, another non-object is an AttributeError
// as for .get), then params.fp16 (default true) as a truth value.
void read_params(const common::Json& request, SynthesisRequest& job);

// reference_audio_path, which must be true (else ValueError "<runner>
// zero-shot synthesis requires reference_audio_path"), then read_params.
void read_reference_and_params(const common::Json& request, std::string_view runner,
                               SynthesisRequest& job);

// The parts of a synthesis request that make the runtime key (read_model_paths
// and read_params), or nothing when the request cannot give them; the job
// itself then fails before any model is loaded.
std::optional<SynthesisRequest> read_runtime_key(const common::Json& request);

}  // namespace velmora::runner_kit
