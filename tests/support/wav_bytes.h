#pragma once

#include <cstdint>
#include <string>

namespace velmora::testing {

// Little-endian fields of a RIFF/WAVE file.
inline void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8 & 0xFF);
}

inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// A 16-bit integer PCM WAV file whose data chunk holds `samples` as given
// (interleaved little-endian frames of `channels` samples).
inline std::string pcm16_wav(std::uint32_t sample_rate, std::uint16_t channels,
                             const std::string& samples) {
  std::string wav = "RIFF";
  put32(wav, static_cast<std::uint32_t>(36 + samples.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, channels);
  put32(wav, sample_rate);
  put32(wav, sample_rate * channels * 2);
  put16(wav, channels * 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<std::uint32_t>(samples.size()));
  return wav + samples;
}

}  // namespace velmora::testing
