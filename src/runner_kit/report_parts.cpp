/*
 * Builds the fixed parts of a synthesis report: report_head starts the JSON object and
 * add_report_tail appends its closing members in place. The output entry's duration check can fail
 * the job, so report_head must be called first and add_report_tail last.
 */
#include "src/runner_kit/report_parts.h"

#include <chrono>

#include "src/common/errors.h"
#include "src/common/python_values.h"
#include "src/common/request_document.h"

namespace velmora::runner_kit {

using common::Json;

double wall_clock_now() {
  using namespace std::chrono;
  // duration<double> counts seconds as a fraction; for example, 1500 ms past the epoch gives 1.5.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double duration_seconds(const AudioInfo& info) {
  // Checked before dividing so that a rate of 0 raises instead of yielding infinity; for example,
  // 48000 frames at 24000 Hz gives 2.0.
  if (info.sample_rate == 0) throw common::ZeroDivisionError("division by zero");
  return common::round3(static_cast<double>(info.num_frames) /
                        static_cast<double>(info.sample_rate));
}

Json output_entry(const std::string& output_wav_path, const std::string& output_lip16k_wav_path,
                  const AudioInfo& info, const Json& params) {
  Json output = Json::object();
  output["name"] = "generated_voice";
  output["path"] = output_wav_path;
  output["lip16k_path"] = output_lip16k_wav_path;
  output["sample_rate"] = info.sample_rate;
  output["samples"] = info.num_frames;
  output["duration_seconds"] = duration_seconds(info);
  output["params"] = params;
  return output;
}

Json report_head(std::string_view project, const Json& request, const SynthesisRequest& job) {
  Json report = Json::object();
  report["project"] = std::string(project);
  report["model"] = common::require_key(request, "model_id");
  report["mode"] = param(job.params, "mode", Json("zero_shot"));
  report["target_text"] = job.text;
  report["reference_audio_path"] = common::text_form(job.reference_audio_path);
  return report;
}

void add_report_tail(Json& report, const SynthesisRequest& job, const AudioInfo& info,
                     bool runtime_reused, const StageTimer& timer, double started,
                     const std::function<double()>& now) {
  report["runtime_reused"] = runtime_reused;
  report["timings"] = timer.snapshot();
  // output_entry can throw here, leaving the report with runtime_reused and timings but no outputs
  // or elapsed_seconds.
  report["outputs"] = Json::array(
      {output_entry(job.output_wav_path, job.output_lip16k_wav_path, info, job.params)});
  // now() is read after the entry is built, so the time taken to assemble the report is counted;
  // for example, started 100.0 and now 112.3456 gives 12.346.
  report["elapsed_seconds"] = common::round3(now() - started);
}

}  // namespace velmora::runner_kit
