#include "src/runner_kit/audio.h"

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/wav_reader.h"

namespace velmora::runner_kit {
namespace {

namespace fs = std::filesystem;

constexpr const char* LOUDNORM_FILTER = "loudnorm=I=-18:TP=-1.5:LRA=11";

}  // namespace

AudioInfo read_wav_info(const fs::path& path) {
  const common::WavFormat format = common::read_wav_format(path);
  return AudioInfo{static_cast<std::int64_t>(format.sample_rate),
                   static_cast<std::int64_t>(format.num_frames)};
}

std::vector<std::string> ffmpeg_arguments(const std::string& ffmpeg_exe, const fs::path& src,
                                          const fs::path& dst) {
  return {ffmpeg_exe,
          "-y",
          "-v",
          "error",
          "-i",
          common::path_text(src),
          "-ac",
          "1",
          "-ar",
          "16000",
          "-af",
          LOUDNORM_FILTER,
          "-f",
          "wav",
          common::path_text(dst)};
}

void normalize_reference_audio(const fs::path& src, const fs::path& dst,
                               const std::optional<std::string>& ffmpeg_exe,
                               const std::function<void()>& on_interrupt) {
  if (!common::path_exists(src)) {
    throw common::FileNotFoundError("Reference audio not found: " + common::path_text(src));
  }
  normalize_audio(src, dst, ffmpeg_exe, on_interrupt);
}

void normalize_audio(const fs::path& src, const fs::path& dst,
                     const std::optional<std::string>& ffmpeg_exe,
                     const std::function<void()>& on_interrupt) {
  if (!ffmpeg_exe || ffmpeg_exe->empty()) {
    common::copy_file_contents(src, dst);
    return;
  }
  // ffmpeg refuses an output named exactly like its input, but would read
  // another spelling of it while writing the temporary, and then replace the
  // recording with its own copy: any spelling is refused, as the copy does.
  common::reject_same_file(src, dst);
  // ffmpeg stopped midway (a cancel, a signal, its own failure) would leave a
  // truncated file where the earlier one was: it writes a temporary instead.
  common::replace_through_temporary(dst, [&](const fs::path& file) {
    common::run_checked(ffmpeg_arguments(*ffmpeg_exe, src, file), on_interrupt);
  });
}

}  // namespace velmora::runner_kit
