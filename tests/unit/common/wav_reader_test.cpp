/*
 * Tests read_wav_format by building WAV files byte by byte in a temporary directory. chunk wraps a
 * body with its id, size field and pad byte. fmt_body writes the fmt fields from a WavLayout, and
 * build_wav arranges the chunks in the order the layout asks, under a RIFF header whose size
 * counts everything after it. Table-driven cases check the returned rate, frame count, channels
 * and width for valid layouts, and the error text for rejected ones. Further tests cover a missing
 * file, sparse files past 4 GiB, and agreement with Python's wave module on random layouts.
 */
#include "src/common/wav_reader.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/errors.h"
#include "tests/support/platform_cases.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

// GCC 12 warns about members left to their defaults in designated
// initializers, which is how the cases below say what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;
using velmora::testing::put16;
using velmora::testing::put32;
using velmora::testing::TempDir;
using namespace std::string_literals;

// A chunk with its size field and, for an odd size, the pad byte.
std::string chunk(const std::string& id, const std::string& body,
                  std::optional<std::uint32_t> declared_size = std::nullopt) {
  std::string out = id;
  // The size field defaults to the body length; declared_size lets a case write a size that
  // disagrees with the bytes, such as 0xFFFFFFFF for data that runs past the end of the file.
  put32(out, declared_size.value_or(static_cast<std::uint32_t>(body.size())));
  out += body;
  // The pad byte keeps the next chunk on an even offset and is not counted in the size field, so a
  // 17-byte body occupies 8 + 18 bytes; a reader that skips only the declared size would land one
  // byte early.
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

// What to put in a test WAV file; the defaults make a valid 16 kHz mono
// 16-bit file of 100 frames.
struct WavLayout {
  std::uint16_t format_tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::uint16_t bits = 16;
  std::optional<std::uint16_t> block_align;  // channels * bytes per sample unless given
  std::optional<std::uint16_t> sub_format;   // makes the fmt chunk WAVE_FORMAT_EXTENSIBLE
  std::uint32_t fmt_size = 16;               // bytes of the fmt chunk body that are written
  std::string before_fmt;                    // whole chunks
  std::string before_data;
  std::uint32_t data_bytes = 200;
  // When set, this is written into the data chunk's size field instead of data_bytes, while the
  // data itself stays data_bytes long.
  std::optional<std::uint32_t> declared_data_size;
  // Puts data, then before_data, then fmt, so the reader cannot rely on fmt coming first.
  bool data_before_fmt = false;
  std::string after_data;
};

std::string fmt_body(const WavLayout& layout) {
  // Block align defaults to channels times whole bytes per sample, rounding bits up: 2 channels of
  // 24 bits give 2 * 3 = 6.
  const std::uint16_t align = layout.block_align.value_or(
      static_cast<std::uint16_t>(layout.channels * ((layout.bits + 7) / 8)));
  std::string body;
  // With a sub_format the tag becomes 0xFFFE and the real format code moves into the extension
  // below.
  put16(body, layout.sub_format ? 0xFFFE : layout.format_tag);
  put16(body, layout.channels);
  put32(body, layout.sample_rate);
  // Byte rate is rate times align, e.g. 16000 * 2 = 32000 for the default layout.
  put32(body, layout.sample_rate * align);
  put16(body, align);
  put16(body, layout.bits);
  if (layout.sub_format) {
    // Extension of 22 bytes: valid bits, channel mask, the 2-byte format code and 14 further
    // bytes, so the full body is 16 + 2 + 22 = 40 bytes.
    put16(body, 22);
    put16(body, layout.bits);
    put32(body, 0x3);  // channel mask
    put16(body, *layout.sub_format);
    body += "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71"s;
  }
  // Padding with zeros and then cutting back to fmt_size lets one field both lengthen and shorten
  // the chunk: 18 adds a zero cbSize, 14 drops the bits field, and 18 with a sub_format keeps
  // cbSize 22 but loses the extension.
  body.resize(std::max<std::size_t>(layout.fmt_size, layout.sub_format ? 40 : 16), '\0');
  body.resize(layout.fmt_size);
  return body;
}

std::string build_wav(const WavLayout& layout) {
  const std::string fmt = chunk("fmt ", fmt_body(layout));
  const std::string data =
      chunk("data", std::string(layout.data_bytes, '\x11'), layout.declared_data_size);
  // The RIFF size counts "WAVE" and every chunk, but not its own 8-byte header: the default file
  // has 4 + 24 + 208 = 236 bytes of body.
  std::string body = "WAVE" + layout.before_fmt;
  if (layout.data_before_fmt) {
    body += data + layout.before_data + fmt;
  } else {
    body += fmt + layout.before_data + data;
  }
  body += layout.after_data;
  std::string file = "RIFF";
  put32(file, static_cast<std::uint32_t>(body.size()));
  return file + body;
}

TEST(ReadWavFormat, ReadsPcmHeaders) {
  struct Case {
    const char* name;
    WavLayout layout;
    WavFormat expected;
  };
  const std::string list = chunk("LIST", "INFOISFT\x05\0\0\0Lavf\0"s);  // odd size 17
  // Expected values are {rate, frames, channels, bits}, with frames equal to data bytes over block
  // align: 6000 / 6 = 1000 for stereo 24-bit, 203 / 4 = 50 with the partial frame dropped, 1000 /
  // 4 = 250 once the huge declared size is clamped, and 200 / 8 = 25 when the header says block
  // align 8.
  const Case cases[] = {
      {"16 kHz mono 32000 frames", {.data_bytes = 64000}, {16000, 32000, 1, 16}},
      {"stereo 24-bit after an odd LIST",
       {.channels = 2, .sample_rate = 44100, .bits = 24, .before_data = list, .data_bytes = 6000},
       {44100, 1000, 2, 24}},
      {"8-bit odd data size padded, chunk after",
       {.bits = 8, .data_bytes = 1001, .after_data = list},
       {16000, 1001, 1, 8}},
      {"extensible PCM 6 channels 32-bit",
       {.channels = 6,
        .sample_rate = 48000,
        .bits = 32,
        .sub_format = 1,
        .fmt_size = 40,
        .data_bytes = 2400},
       {48000, 100, 6, 32}},
      {"data before fmt", {.data_before_fmt = true}, {16000, 100, 1, 16}},
      {"fact and LIST before fmt",
       {.before_fmt = chunk("fact", "\x64\0\0\0"s) + list},
       {16000, 100, 1, 16}},
      {"fmt with cbSize 0 (18 bytes)", {.fmt_size = 18}, {16000, 100, 1, 16}},
      {"partial last frame ignored", {.channels = 2, .data_bytes = 203}, {16000, 50, 2, 16}},
      {"declared size beyond the file is clamped",
       {.channels = 2, .data_bytes = 1000, .declared_data_size = 0xFFFFFFFF},
       {16000, 250, 2, 16}},
      {"block alignment of the header is used", {.block_align = 8}, {16000, 25, 1, 16}},
      {"sample rate 0 is returned", {.sample_rate = 0}, {0, 100, 1, 16}},
      {"empty data", {.data_bytes = 0}, {16000, 0, 1, 16}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file name, so one temporary directory serves them all.
    const fs::path path = dir.write("case.wav", build_wav(c.layout));
    EXPECT_EQ(read_wav_format(path), c.expected);
  }
}

TEST(ReadWavFormat, RejectsWhatIsNotIntegerPcm) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* problem;
  };
  const std::string valid = build_wav({});
  std::string foreign_guid = build_wav({.sub_format = 1, .fmt_size = 40});
  // Byte 20 starts the fmt body (12-byte RIFF header plus 8-byte chunk header) and body offset 24
  // holds the format code, so 6 bytes further falls in the GUID bytes that follow it; the code
  // still reads 1, but the GUID no longer matches.
  foreign_guid[20 + 24 + 6] ^= 0x5A;  // inside the GUID after its format code
  // Each problem is a substring searched for in the message, so short texts like "(format 6)" pin
  // only the format code. The cut lengths count from the layout: 30 ends inside the fmt body
  // (bytes 20 to 35), 36 ends right after fmt, and 40 stops after the data chunk's id. The
  // no-channels case sets block align 2 so that the zero-align check does not fire first.
  const Case cases[] = {
      {"empty file", "", "truncated header"},
      {"RIFF only", "RIFF\x10\0\0\0"s, "truncated header"},
      {"RIFX (big-endian)", "RIFX" + valid.substr(4), "not a RIFF/WAVE file"},
      {"RF64", "RF64" + valid.substr(4), "not a RIFF/WAVE file"},
      {"RIFF AVI", valid.substr(0, 8) + "AVI " + valid.substr(12), "not a RIFF/WAVE file"},
      {"text", "hello, this is not a WAV file", "not a RIFF/WAVE file"},
      {"IEEE float", build_wav({.format_tag = 3, .bits = 32, .data_bytes = 400}),
       "float or compressed samples (format 3); only integer PCM is supported"},
      {"A-law", build_wav({.format_tag = 6, .bits = 8}), "(format 6)"},
      {"mu-law", build_wav({.format_tag = 7, .bits = 8}), "(format 7)"},
      {"MS ADPCM", build_wav({.format_tag = 2, .bits = 4}), "(format 2)"},
      {"MP3", build_wav({.format_tag = 0x55}), "(format 85)"},
      {"extensible float", build_wav({.bits = 32, .sub_format = 3, .fmt_size = 40}),
       "float or compressed samples (format 3)"},
      {"extensible with a foreign sub-format GUID", foreign_guid,
       "sub-format that is not integer PCM"},
      {"extensible without its extension", build_wav({.sub_format = 1, .fmt_size = 18}),
       "truncated fmt chunk"},
      {"fmt chunk too short", build_wav({.fmt_size = 14}), "truncated fmt chunk"},
      {"file ends inside fmt", valid.substr(0, 30), "truncated fmt chunk"},
      {"file ends inside a chunk header", valid.substr(0, 36 + 4), "truncated header"},
      {"no fmt chunk", "RIFF\x0c\0\0\0WAVE"s + chunk("data", "abcd"), "no fmt chunk"},
      {"no data chunk", valid.substr(0, 36), "no data chunk"},
      {"no data chunk, only LIST", valid.substr(0, 36) + chunk("LIST", "abc"), "no data chunk"},
      {"no channels", build_wav({.channels = 0, .block_align = 2}), "no channels"},
      {"block alignment 0", build_wav({.block_align = 0}), "block alignment 0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.write("bad.wav", c.bytes);
    try {
      read_wav_format(path);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      const std::string message = error.what();
      const std::string prefix = "Cannot read WAV file '" + path.string() + "': ";
      // The message must begin with the prefix naming the path, and the problem text may appear
      // anywhere after it.
      EXPECT_EQ(message.substr(0, prefix.size()), prefix);
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
  }
}

TEST(ReadWavFormat, MissingFileIsFileNotFoundError) {
  TempDir dir;
  const fs::path path = dir / "missing.wav";
  try {
    read_wav_format(path);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& error) {
    // The text follows Python's OSError form for errno 2, with the path quoted by repr_path.
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: " + velmora::testing::repr_path(path));
  }
}

// Sparse files of several GiB: offsets above 2^31 and 2^32 must work, and
// only the headers are read.
TEST(ReadWavFormat, HandlesDataOfGigabytes) {
  TempDir dir;
  const std::uint32_t data_size = 0xC0000000;  // 3 GiB
  {
    SCOPED_TRACE("fmt after 3 GiB of data");
    // RIFF size 0xFFFFFFFF and a data chunk straight after WAVE; only its 8-byte header is
    // written. resize_file then turns the 3 GiB of data into a sparse hole, so fmt lands at byte
    // 20 + 0xC0000000, beyond 2^31.
    std::string head = "RIFF\xff\xff\xff\xffWAVEdata";
    put32(head, data_size);
    const fs::path path = dir.write("late_fmt.wav", head);
    const std::string fmt = chunk("fmt ", fmt_body({.channels = 2}));
    fs::resize_file(path, head.size() + data_size);
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(fmt.data(), std::streamsize(fmt.size()));
    // Frames are 0xC0000000 / 4 because the fmt that follows the data says 2 channels of 16 bits.
    EXPECT_EQ(read_wav_format(path), (WavFormat{16000, data_size / 4, 2, 16}));
  }
  {
    SCOPED_TRACE("data larger than 4 GiB declared as 0xFFFFFFFF");
    const std::string wav = build_wav({.data_bytes = 0, .declared_data_size = 0xFFFFFFFF});
    const fs::path path = dir.write("streamed.wav", wav);
    // The file grows past the declared 0xFFFFFFFF bytes, so the declared size lies inside the file
    // and frames come to 0xFFFFFFFF / 2 = 2147483647, rounded down for mono 16-bit.
    fs::resize_file(path, wav.size() + 0x100000010ULL);
    EXPECT_EQ(read_wav_format(path), (WavFormat{16000, 0xFFFFFFFFULL / 2, 1, 16}));
  }
}

// Python's wave module reads format-1 files; random layouts of chunks, sizes,
// rates and widths must give the same rate, frames, channels and width.
TEST(ReadWavFormat, AgreesWithPythonWaveModule) {
  VELMORA_NEEDS_PYTHON_ORACLE();
  TempDir dir;
  // A fixed seed makes any failing layout repeat from run to run.
  std::mt19937 random(20240611);
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  const auto extra_chunks = [&] {
    std::string chunks;
    // Zero to two filler chunks, whose body lengths of 0 to 41 include odd ones that need the pad
    // byte.
    for (std::uint32_t i = pick(0, 2); i > 0; --i) {
      chunks += chunk(i % 2 ? "LIST" : "junk", std::string(pick(0, 41), 'j'));
    }
    return chunks;
  };
  std::vector<std::string> paths;
  std::vector<WavFormat> ours;
  for (int i = 0; i < 300; ++i) {
    // Widths of 8, 16, 24 or 32 bits; with format tag 1, no sub_format and fmt_size 16 or 18,
    // every file is plain PCM that the wave module accepts.
    const std::uint16_t bits = static_cast<std::uint16_t>(8 * pick(1, 4));
    const WavLayout layout{.channels = static_cast<std::uint16_t>(pick(1, 8)),
                           .sample_rate = pick(1, 384000),
                           .bits = bits,
                           .fmt_size = pick(0, 1) ? 16U : 18U,
                           .before_fmt = extra_chunks(),
                           .before_data = extra_chunks(),
                           .data_bytes = pick(0, 5001),
                           .after_data = extra_chunks()};
    const fs::path path = dir.write("w" + std::to_string(i) + ".wav", build_wav(layout));
    paths.push_back(path.string());
    // Every file is read here first, and the Python script then runs once over the whole list,
    // passed as a JSON array.
    ours.push_back(read_wav_format(path));
  }
  // Prints one [rate, frames, channels, bits] list per path, with bits taken as the sample width
  // in bytes times 8.
  const std::string script = R"(
import json, sys, wave
out = []
for path in json.load(open(sys.argv[1])):
    with wave.open(path) as w:
        out.append([w.getframerate(), w.getnframes(), w.getnchannels(), 8 * w.getsampwidth()])
print(json.dumps(out))
)";
  const auto expected = nlohmann::json::parse(
      velmora::testing::run_python_oracle(script, nlohmann::json(paths).dump()));
  // Checked before the loop, so a short reply fails cleanly rather than being indexed past its
  // end.
  ASSERT_EQ(expected.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(ours[i].sample_rate, expected[i][0]);
    EXPECT_EQ(ours[i].num_frames, expected[i][1]);
    EXPECT_EQ(ours[i].channels, expected[i][2]);
    EXPECT_EQ(ours[i].bits_per_sample, expected[i][3]);
  }
}

}  // namespace
}  // namespace velmora::common
