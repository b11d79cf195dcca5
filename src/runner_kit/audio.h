#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::runner_kit {

// Sample rate (per channel, per second) and length in sample frames of a WAV file.
struct AudioInfo {
  std::int64_t sample_rate;
  std::int64_t num_frames;

  bool operator==(const AudioInfo&) const = default;
};

// Reads the sample rate and frame count from the header of an integer PCM WAV
// file (the branch used when no audio library offers `info`). A sample rate
// of 0 is returned as it is. Throws ValueError for a file that is not a
// readable PCM WAV file, FileNotFoundError or OSError when it cannot be read.
AudioInfo read_wav_info(const std::filesystem::path& path);

// The ffmpeg argument vector that turns `src` into a 16 kHz mono WAV file at
// `dst`, loudness-normalised to -18 LUFS integrated, -1.5 dBTP true peak and
// 11 LU range, overwriting `dst`. The format is named, since `dst` may be a
// temporary whose name does not end in ".wav".
std::vector<std::string> ffmpeg_arguments(const std::string& ffmpeg_exe,
                                          const std::filesystem::path& src,
                                          const std::filesystem::path& dst);

// Prepares the reference recording: throws FileNotFoundError "Reference audio
// not found: <src>" when nothing exists at `src`, then behaves as
// normalize_audio.
void normalize_reference_audio(const std::filesystem::path& src, const std::filesystem::path& dst,
                               const std::optional<std::string>& ffmpeg_exe,
                               const std::function<void()>& on_interrupt = {});

// Writes a 16 kHz mono loudness-normalised copy of `src` at `dst` with ffmpeg
// (started directly, sharing the standard streams), or with no (or an empty)
// `ffmpeg_exe` copies the data unchanged, replacing `dst`. ffmpeg writes a
// temporary beside `dst` (see common::replace_through_temporary), so that
// whatever stops it leaves `dst` as it was. A non-zero ffmpeg
// status is a ProcessError naming the command and the status; a program that
// cannot start, or a failed copy (missing source, same file), is an OSError or
// FileNotFoundError. `on_interrupt` is called while ffmpeg runs when a signal
// arrives; an exception from it ends ffmpeg and propagates.
void normalize_audio(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const std::optional<std::string>& ffmpeg_exe,
                     const std::function<void()>& on_interrupt = {});

}  // namespace velmora::runner_kit
