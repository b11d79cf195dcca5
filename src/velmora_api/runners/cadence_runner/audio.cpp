#include "src/velmora_api/runners/cadence_runner/audio.h"

#include <system_error>

#include "src/common/child_process.h"
#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/wav_reader.h"

namespace velmora::cadence_runner {
namespace {

namespace fs = std::filesystem;

constexpr const char* LOUDNORM_FILTER = "loudnorm=I=-18:TP=-1.5:LRA=11";

// Whether anything exists at `path`, as Python's Path.exists(): a missing
// entry, a missing or non-directory parent and a symbolic link loop count as
// absent; any other failure (no permission) is an error.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory && error != std::errc::too_many_symbolic_link_levels) {
    common::throw_os_error(error, common::path_text(path));
  }
  return fs::exists(status);
}

// ffmpeg refuses an output named exactly like its input, but another
// spelling of the same file it truncates while still reading it, and then
// reports success with the recording cut short.
void reject_same_file_spelled_differently(const fs::path& src, const fs::path& dst) {
  if (common::path_text(src) != common::path_text(dst)) common::reject_same_file(src, dst);
}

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
          common::path_text(dst)};
}

void normalize_reference_audio(const fs::path& src, const fs::path& dst,
                               const std::optional<std::string>& ffmpeg_exe,
                               const std::function<void()>& on_interrupt) {
  if (!entry_exists(src)) {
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
  reject_same_file_spelled_differently(src, dst);
  common::run_checked(ffmpeg_arguments(*ffmpeg_exe, src, dst), on_interrupt);
}

}  // namespace velmora::cadence_runner
