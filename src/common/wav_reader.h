#pragma once

#include <cstdint>
#include <filesystem>

namespace velmora::common {

// The format header of an integer PCM WAV file and the length of its data.
struct WavFormat {
  std::uint32_t sample_rate;
  std::uint64_t num_frames;
  std::uint16_t channels;
  std::uint16_t bits_per_sample;

  bool operator==(const WavFormat&) const = default;
};

// Reads the headers of a RIFF/WAVE file of integer PCM samples (format 1, or
// WAVE_FORMAT_EXTENSIBLE with the PCM sub-format), skipping other chunks; the
// sample data itself is never read. num_frames is the data chunk's size over
// the block alignment, the size clamped to the bytes present in the file. A
// sample rate of 0 is returned as it is; callers decide. Throws ValueError
// naming the file for anything else (not RIFF/WAVE, truncated header, no fmt or
// data chunk, float or compressed samples, no channels, block alignment 0),
// FileNotFoundError or OSError when the file cannot be opened or read.
WavFormat read_wav_format(const std::filesystem::path& path);

}  // namespace velmora::common
