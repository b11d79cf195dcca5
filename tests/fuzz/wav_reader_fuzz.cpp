// The WAV header reader: any file gives its format or a ValueError naming
// the file, never another error, and agrees with a plain reading of the
// RIFF rules on the bytes in memory. The frames counted never need more
// bytes than the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/errors.h"
#include "src/common/wav_reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace common = velmora::common;

namespace {

std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return le16(bytes, at) | static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}

constexpr std::array<unsigned char, 14> PCM_GUID_TAIL = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The rules read straight off the bytes: RIFF/WAVE, then chunks (odd sizes
// padded) until the first fmt and the first data chunk are both seen.
std::optional<common::WavFormat> expected_format(std::string_view file) {
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") return {};
  common::WavFormat format{};
  std::uint16_t block_align = 0;
  std::optional<std::uint64_t> data_bytes;
  std::uint64_t offset = 12;
  while (block_align == 0 || !data_bytes) {
    if (offset + 8 > file.size()) return {};
    const std::string_view id = file.substr(offset, 4);
    const std::uint32_t size = le32(file, offset + 4);
    const std::uint64_t body = offset + 8;
    if (id == "fmt " && block_align == 0) {
      const std::size_t wanted = std::min<std::size_t>(size, 40);
      if (size < 16 || file.size() - body < wanted) return {};
      std::string fmt(file.substr(body, wanted));
      fmt.resize(40, '\0');
      std::uint16_t tag = le16(fmt, 0);
      if (tag == 0xFFFE) {
        if (wanted < 40 || le16(fmt, 16) < 22) return {};
        if (!std::equal(PCM_GUID_TAIL.begin(), PCM_GUID_TAIL.end(),
                        reinterpret_cast<const unsigned char*>(fmt.data()) + 26)) {
          return {};
        }
        tag = le16(fmt, 24);
      }
      if (tag != 1) return {};
      format.channels = le16(fmt, 2);
      format.sample_rate = le32(fmt, 4);
      block_align = le16(fmt, 12);
      format.bits_per_sample = le16(fmt, 14);
      if (format.channels == 0 || block_align == 0) return {};
    } else if (id == "data" && !data_bytes) {
      data_bytes =
          std::min<std::uint64_t>(size, file.size() - std::min<std::uint64_t>(file.size(), body));
    }
    offset = body + size + (size & 1U);
  }
  format.num_frames = *data_bytes / block_align;
  return format;
}

// One in-memory file for the whole run, named through /proc.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz.wav", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    FUZZ_CHECK(fd_ >= 0);
  }

  const std::filesystem::path& write(std::string_view bytes) {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    FUZZ_CHECK(pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return path_;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path& path = file.write(bytes);
  std::optional<common::WavFormat> format;
  try {
    format = common::read_wav_format(path);
  } catch (const common::ValueError& error) {
    FUZZ_CHECK(std::string_view(error.what())
                   .starts_with("Cannot read WAV file '" + path.string() + "': "));
  }
  const std::optional<common::WavFormat> expected = expected_format(bytes);
  FUZZ_CHECK(format.has_value() == expected.has_value());
  if (!format) return 0;
  FUZZ_CHECK(*format == *expected);
  FUZZ_CHECK(format->channels > 0);
  FUZZ_CHECK(format->num_frames <= size);
  return 0;
}
