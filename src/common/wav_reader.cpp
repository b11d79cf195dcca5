/*
 * Reads only the headers of a RIFF/WAVE file to describe its integer PCM samples. read_wav_format
 * opens a ByteReader, which measures the file once and serves bounded reads at given offsets. It
 * checks the 12-byte RIFF header, then walks the chunk headers from offset 12, stepping over each
 * body and the pad byte after an odd size. The first fmt chunk fills the format and gives the
 * block alignment, and the first data chunk gives a byte count clamped to the bytes present.
 * Content problems go through ByteReader::fail, so each one names the file.
 */
#include "src/common/wav_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/platform/native_files.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// The 40-byte extensible body is the 18-byte base plus the 22 bytes counted by its extension-size
// field at offset 16, hence the FMT_EXTENSIBLE_SIZE - 18 check below.
constexpr std::size_t FMT_SIZE = 16;
constexpr std::size_t FMT_EXTENSIBLE_SIZE = 40;
// KSDATAFORMAT_SUBTYPE_PCM after its leading format code.
constexpr std::array<unsigned char, 14> PCM_GUID_TAIL = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The first byte is the low one: {0x34, 0x12} gives 0x1234.
std::uint16_t le16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Low half first: {0x78, 0x56, 0x34, 0x12} gives 0x12345678.
std::uint32_t le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(le16(bytes)) | static_cast<std::uint32_t>(le16(bytes + 2))
                                                       << 16;
}

// A chunk header as stored; size is the declared body size, which may exceed what the file holds.
struct Chunk {
  std::array<unsigned char, 4> id;
  std::uint32_t size;
  std::uint64_t body;  // offset of the chunk's data in the file
};

// Random access to the file's bytes; every failure names the file.
class ByteReader {
 public:
  // Seeks to the end once; read_at relies on size_ to tell the end of the file from a short read.
  explicit ByteReader(const fs::path& path) : path_(path), file_(open_file(path, "rb")) {
    seek(0, SEEK_END);
    size_ = tell();
  }

  std::uint64_t size() const { return size_; }

  // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(std::uint64_t offset, unsigned char* out, std::size_t count) {
    // An offset at or past the end gives 0 without seeking, which chunk_at takes as the end of the
    // chunk list.
    if (offset >= size_) return 0;
    seek(static_cast<std::int64_t>(offset), SEEK_SET);
    const std::size_t got = std::fread(out, 1, count, file_.get());
    // A short read with no stream error is the end of the file and is returned as it is.
    if (got < count && std::ferror(file_.get())) fail_os();
    return got;
  }

  [[noreturn]] void fail(const std::string& problem) const {
    throw ValueError("Cannot read WAV file '" + path_text(path_) + "': " + problem);
  }

 private:
  void seek(std::int64_t offset, int origin) {
    if (!platform::seek_native_file(file_.get(), offset, origin)) fail_os();
  }

  std::uint64_t tell() {
    const std::int64_t position = platform::tell_native_file(file_.get());
    if (position < 0) fail_os();
    return static_cast<std::uint64_t>(position);
  }

  [[noreturn]] void fail_os() const { throw_os_error(last_errno(), path_text(path_)); }

  fs::path path_;
  FileHandle file_;
  std::uint64_t size_ = 0;
};

// Bytes 4 to 7 (the RIFF size) are not used; chunks are walked up to the real end of the file
// instead.
void check_riff_header(ByteReader& reader) {
  unsigned char header[12];
  if (reader.read_at(0, header, sizeof header) < sizeof header) reader.fail("truncated header");
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    reader.fail("not a RIFF/WAVE file");
  }
}

// The chunk header at `offset`, or nothing at the end of the file.
std::optional<Chunk> chunk_at(ByteReader& reader, std::uint64_t offset) {
  // Zero bytes read ends the list cleanly, while 1 to 7 bytes is a header cut off by the end of
  // the file. A header at 12 gives body 20.
  unsigned char header[8];
  const std::size_t got = reader.read_at(offset, header, sizeof header);
  if (got == 0) return std::nullopt;
  if (got < sizeof header) reader.fail("truncated header");
  Chunk chunk{{header[0], header[1], header[2], header[3]}, le32(header + 4), offset + 8};
  return chunk;
}

bool has_id(const Chunk& chunk, const char* id) { return std::memcmp(chunk.id.data(), id, 4) == 0; }

// With body 20, size 5 gives 20 + 5 + 1 = 26, and size 6 gives 26 as well.
std::uint64_t next_chunk_offset(const Chunk& chunk) {
  // Chunks of odd size are followed by one pad byte.
  return chunk.body + chunk.size + (chunk.size & 1U);
}

// An extensible tag needs the full 40-byte body and an extension size of at least 22. The real
// format code is then the first two bytes of the sub-format GUID at offset 24, once the rest
// matches PCM_GUID_TAIL.
void check_sample_format(ByteReader& reader, const unsigned char* fmt, std::size_t size) {
  std::uint16_t tag = le16(fmt);
  if (tag == FORMAT_EXTENSIBLE) {
    if (size < FMT_EXTENSIBLE_SIZE || le16(fmt + 16) < FMT_EXTENSIBLE_SIZE - 18) {
      reader.fail("truncated fmt chunk");
    }
    const unsigned char* guid = fmt + 24;
    if (!std::equal(PCM_GUID_TAIL.begin(), PCM_GUID_TAIL.end(), guid + 2)) {
      reader.fail("extensible format with a sub-format that is not integer PCM");
    }
    tag = le16(guid);
  }
  if (tag != FORMAT_PCM) {
    reader.fail("float or compressed samples (format " + std::to_string(tag) +
                "); only integer PCM is supported");
  }
}

// Reads the fmt chunk into `format` and returns its block alignment.
std::uint16_t read_fmt(ByteReader& reader, const Chunk& chunk, WavFormat& format) {
  // At most 40 bytes are read. A body under 16 bytes fails, and `wanted` is passed on so that a
  // short body is never searched for extensible fields.
  unsigned char fmt[FMT_EXTENSIBLE_SIZE] = {};
  const std::size_t wanted = std::min<std::size_t>(chunk.size, sizeof fmt);
  if (chunk.size < FMT_SIZE || reader.read_at(chunk.body, fmt, wanted) < wanted) {
    reader.fail("truncated fmt chunk");
  }
  check_sample_format(reader, fmt, wanted);
  format.channels = le16(fmt + 2);
  format.sample_rate = le32(fmt + 4);
  const std::uint16_t block_align = le16(fmt + 12);
  format.bits_per_sample = le16(fmt + 14);
  // read_fmt never returns 0, so read_wav_format can use block_align == 0 to mean that no fmt
  // chunk has been read, and its division is safe.
  if (format.channels == 0) reader.fail("no channels");
  if (block_align == 0) reader.fail("block alignment 0");
  return block_align;
}

}  // namespace

WavFormat read_wav_format(const fs::path& path) {
  ByteReader reader(path);
  check_riff_header(reader);
  WavFormat format{};
  std::uint16_t block_align = 0;
  std::optional<std::uint64_t> data_bytes;
  std::uint64_t offset = 12;
  // The first fmt and the first data chunk may come in either order; later duplicates are skipped
  // like any other chunk. If the list ends first, a missing fmt is reported before a missing data
  // chunk.
  while (block_align == 0 || !data_bytes) {
    const std::optional<Chunk> chunk = chunk_at(reader, offset);
    if (!chunk) reader.fail(block_align == 0 ? "no fmt chunk" : "no data chunk");
    if (has_id(*chunk, "fmt ") && block_align == 0) {
      block_align = read_fmt(reader, *chunk, format);
    } else if (has_id(*chunk, "data") && !data_bytes) {
      // Writers that stream (or crash) leave a size larger than the file.
      const std::uint64_t present = reader.size() - std::min(reader.size(), chunk->body);
      // For a 1000-byte file with the body at 44 and a declared size of 0xFFFFFFFF, present is 956
      // and so is data_bytes. The inner min keeps the subtraction from wrapping.
      data_bytes = std::min<std::uint64_t>(chunk->size, present);
    }
    offset = next_chunk_offset(*chunk);
  }
  // Only whole frames count: 956 bytes at block alignment 4 give 239 frames, and a trailing
  // partial frame is dropped.
  format.num_frames = *data_bytes / block_align;
  return format;
}

}  // namespace velmora::common
