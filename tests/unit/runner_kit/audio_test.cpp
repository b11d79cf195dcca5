/*
 * Tests the audio normalizers, the ffmpeg argument vector and the WAV reader. Most tests use a
 * fake ffmpeg: a shell script that writes its own argument vector to a file, NUL-separated, and
 * then runs a chosen body. The fixture reads that file back to check what the normalizer passed
 * and whether ffmpeg started at all. The tests expect ffmpeg to write to a ".copy-*" temporary
 * beside the destination, which replaces the destination only on success; any failure or interrupt
 * must leave the earlier destination and no temporary. Without ffmpeg the normalizers copy the
 * file, and the same file is refused however its path is spelled. RealFfmpeg runs the installed
 * binary and is skipped when it is absent.
 */
#include "src/runner_kit/audio.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/wav_reader.h"
#include "tests/support/platform_cases.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace velmora::runner_kit {
namespace {

namespace fs = std::filesystem;
using velmora::testing::put16;
using velmora::testing::read_bytes;
using velmora::testing::TempDir;
using Argv = std::vector<std::string>;

// RealFfmpeg::SetUp checks this exact path and skips its tests when nothing is there.
const fs::path REAL_FFMPEG = "/usr/bin/ffmpeg";
// The -af value expected in every argument vector these tests check.
const std::string LOUDNORM = "loudnorm=I=-18:TP=-1.5:LRA=11";

// A 16-bit PCM WAV file holding a 440 Hz tone on every channel.
std::string tone_wav(std::uint32_t sample_rate, std::uint16_t channels, std::uint32_t frames) {
  std::string samples;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The amplitude of 8000 stays inside the int16 range. The std::max guards the division for the
    // 0 Hz case in ReadWavInfo, so that case gives sin(2π·440·i), not a division by zero. At 16000
    // Hz one cycle spans about 36.4 frames.
    const double value = 8000 * std::sin(2 * std::numbers::pi * 440 * i / std::max(sample_rate, 1U));
    for (std::uint16_t c = 0; c < channels; ++c) {
      // Casting to int16 before uint16 keeps the two's-complement bits of negative samples. Each
      // frame repeats one sample per channel, so the data is frames × channels × 2 bytes.
      put16(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    }
  }
  return velmora::testing::pcm16_wav(sample_rate, channels, samples);
}

// NUL-separated arguments as written by the fake ffmpeg.
[[maybe_unused]] Argv split_record(const std::string& record) {
  Argv argv;
  std::size_t start = 0;
  // A field counts only once its NUL is found, so any bytes after the last NUL are dropped.
  // "a\0b\0" gives {"a", "b"}, and an empty record gives an empty vector.
  for (std::size_t end; (end = record.find('\0', start)) != std::string::npos; start = end + 1) {
    argv.push_back(record.substr(start, end - start));
  }
  return argv;
}

using Normalizer = void (*)(const fs::path&, const fs::path&, const std::optional<std::string>&,
                            const std::function<void()>&);

// Pairs a name for SCOPED_TRACE with the function, so each loop over NORMALIZERS runs the same
// case against both normalizers.
struct NamedNormalizer {
  const char* name;
  Normalizer function;
};

const NamedNormalizer NORMALIZERS[] = {{"normalize_audio", &normalize_audio},
                                       {"normalize_reference_audio", &normalize_reference_audio}};

// A folder with a fake ffmpeg (a shell script, in a folder whose name has a
// space) that records its argument vector and then runs `body`.
class AudioFiles : public ::testing::Test {
 protected:
  // The default body exits 0 without writing output. Each call rewrites the same script file, so
  // the body from the latest call is the one that runs.
  std::string fake_ffmpeg(const std::string& body = "exit 0") const {
    fs::create_directories(dir / "tools dir");
    const fs::path script =
        dir.write("tools dir/fake ffmpeg", "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" +
                                               record_path().string() + "'\n" + body + "\n");
    // Without the execute bit the normalizer could not start the script.
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  fs::path record_path() const { return dir / "ffmpeg-argv"; }
  bool ffmpeg_started() const { return fs::exists(record_path()); }
  Argv recorded_argv() const { return split_record(read_bytes(record_path())); }
  // The temporaries (".copy-*") left in the folder.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      // Only names with this prefix are collected, so other files in the folder do not count as
      // leftovers.
      if (name.starts_with(".copy-")) names.push_back(name);
    }
    return names;
  }

  TempDir dir;
};

TEST(FfmpegArguments, IsTheExactVector) {
  struct Case {
    std::string src;
    std::string dst;
  };
  // The cases use spaces, single and double quotes, and non-ASCII UTF-8. Each must arrive as one
  // unchanged element of the vector, with no quoting added.
  const Case cases[] = {
      {"/data/take.wav", "/out/reference_prompt.wav"},
      {"my recordings/it's \"take\" 1.wav", "out dir/lip 16k.wav"},
      {"/donn\xc3\xa9"
       "es/\xe5\xa3\xb0.mp3",
       "rel/out.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // From the UTF-8 text, as request paths are made: a plain std::string
    // would be read in the ANSI code page on Windows.
    EXPECT_EQ(ffmpeg_arguments("C:/tools/ffmpeg.exe", common::path_from_text(c.src),
                               common::path_from_text(c.dst)),
              (Argv{"C:/tools/ffmpeg.exe", "-y", "-v", "error", "-i", c.src, "-ac", "1", "-ar",
                    "16000", "-af", LOUDNORM, "-f", "wav", c.dst}));
  }
}

// The tests down to MissingFfmpegProgram start a shell script standing in for
// ffmpeg, so they run on POSIX only.
#ifndef _WIN32
// ffmpeg writes a temporary beside the destination, named as every other
// temporary (".copy-<pid>-<n>.tmp"), which then replaces the destination.
TEST_F(AudioFiles, FfmpegReceivesTheVectorUnchanged) {
  // After the empty loop, $last holds the final argument, which is the output path; the body
  // writes "new" there. The destination reads "new" only if the normalizer then moves that output
  // over it.
  const std::string ffmpeg = fake_ffmpeg("for last; do :; done; printf new > \"$last\"");
  fs::create_directories(dir / "in dir");
  const fs::path src =
      dir.write("in dir/it's a \"take\" caf\xc3\xa9 \xe5\xa3\xb0.wav", tone_wav(16000, 1, 10));
  // The $HOME, ";" and quotes in this name would change meaning under a shell, so the recorded
  // vector shows the path was passed without one.
  const fs::path dst = dir / "in dir" / "out $HOME; 'x'.wav";
  for (const NamedNormalizer& n : NORMALIZERS) {
    SCOPED_TRACE(n.name);
    fs::remove(record_path());
    // Each run starts from an existing destination, which must be replaced.
    dir.write("in dir/out $HOME; 'x'.wav", "earlier");
    n.function(src, dst, ffmpeg, {});
    const Argv argv = recorded_argv();
    // The 14 fixed elements plus the output path. The output is checked on its own below because
    // its name varies.
    ASSERT_EQ(argv.size(), 15U);
    EXPECT_EQ(Argv(argv.begin(), argv.end() - 1),
              (Argv{ffmpeg, "-y", "-v", "error", "-i", src.string(), "-ac", "1", "-ar", "16000",
                    "-af", LOUDNORM, "-f", "wav"}));
    const fs::path output = argv.back();
    EXPECT_EQ(output.parent_path(), dst.parent_path());
    // The temporary's name carries this test process's pid, since the normalizer runs in the same
    // process.
    EXPECT_TRUE(
        std::regex_match(output.filename().string(),
                         std::regex("\\.copy-" + std::to_string(getpid()) + "-[0-9]+\\.tmp")))
        << output;
    EXPECT_EQ(read_bytes(dst), "new");
    // Once it has replaced the destination, the temporary no longer exists under its own name.
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(AudioFiles, MissingReferenceFailsBeforeAnything) {
  const fs::path src = dir / "no such take.wav";
  const fs::path dst = dir.write("reference_prompt.wav", "previous");
  // Runs once with the fake ffmpeg and once with none. In both cases the missing source is
  // reported before ffmpeg starts or the destination is touched.
  for (const std::optional<std::string>& ffmpeg :
       {std::optional<std::string>(fake_ffmpeg()), std::optional<std::string>()}) {
    SCOPED_TRACE(ffmpeg.value_or("no ffmpeg"));
    try {
      normalize_reference_audio(src, dst, ffmpeg);
      ADD_FAILURE() << "no error";
    } catch (const common::FileNotFoundError& error) {
      EXPECT_EQ(std::string(error.what()), "Reference audio not found: " + src.string());
    }
    EXPECT_FALSE(ffmpeg_started());
    EXPECT_EQ(read_bytes(dst), "previous");
  }
}

// Only existence is checked: a folder of that name is handed to ffmpeg.
TEST_F(AudioFiles, ReferenceThatIsAFolderReachesFfmpeg) {
  fs::create_directories(dir / "folder.wav");
  normalize_reference_audio(dir / "folder.wav", dir / "out.wav", fake_ffmpeg());
  // Index 5 is the value after "-i": the elements are ffmpeg, -y, -v, error, -i, then the source.
  EXPECT_EQ(recorded_argv().at(5), (dir / "folder.wav").string());
}

TEST_F(AudioFiles, NonZeroStatusIsProcessErrorNamingCommand) {
  struct Case {
    const char* body;
    int status;
    std::string ending;
  };
  // Each has written part of its output first: the earlier file stays.
  const Case cases[] = {
      {"exit 1", 1, " returned non-zero exit status 1."},
      {"exit 183", 183, " returned non-zero exit status 183."},
      {"kill -KILL $$", -9, " died with <Signals.SIGKILL: 9>."},
  };
  const fs::path src = dir / "missing.wav";  // normalize_audio leaves that to ffmpeg
  const fs::path dst = dir / "out.wav";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    dir.write("out.wav", "earlier");
    // The body writes "partial" into the temporary before it fails. The checks below show that
    // partial output never reaches the destination and that the temporary is removed.
    const std::string ffmpeg =
        fake_ffmpeg(std::string("for last; do :; done; printf partial > \"$last\"; ") + c.body);
    try {
      normalize_audio(src, dst, ffmpeg);
      ADD_FAILURE() << "no error";
    } catch (const common::ProcessError& error) {
      EXPECT_EQ(error.status(), c.status);
      // The command appears as a Python list repr. Its last element is the temporary path, taken
      // from the recorded argv.
      EXPECT_EQ(std::string(error.what()),
                "Command '['" + ffmpeg + "', '-y', '-v', 'error', '-i', '" + src.string() +
                    "', '-ac', '1', '-ar', '16000', '-af', '" + LOUDNORM + "', '-f', 'wav', '" +
                    recorded_argv().back() + "']'" + c.ending);
    }
    EXPECT_TRUE(ffmpeg_started());
    EXPECT_EQ(read_bytes(dst), "earlier");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_F(AudioFiles, MissingFfmpegProgramIsFileNotFoundError) {
  const fs::path src = dir.write("in.wav", tone_wav(16000, 1, 10));
  const std::string ffmpeg = (dir / "no ffmpeg here").string();
  for (const NamedNormalizer& n : NORMALIZERS) {
    SCOPED_TRACE(n.name);
    try {
      n.function(src, dir / "out.wav", ffmpeg, {});
      ADD_FAILURE() << "no error";
    } catch (const common::FileNotFoundError& error) {
      EXPECT_EQ(std::string(error.what()), "[Errno 2] No such file or directory: '" + ffmpeg + "'");
    }
  }
}
#endif

// No ffmpeg, or an empty path: the data is copied unchanged over the
// destination, which keeps the source's rate and channels.
TEST_F(AudioFiles, WithoutFfmpegCopiesTheFile) {
  const std::string wav = tone_wav(24000, 2, 480);
  const fs::path src = dir.write("output.wav", wav);
  const fs::path dst = dir / "lip16k.wav";
  for (const NamedNormalizer& n : NORMALIZERS) {
    for (const std::optional<std::string>& ffmpeg :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      SCOPED_TRACE(std::string(n.name) + (ffmpeg ? " with empty ffmpeg" : " without ffmpeg"));
      // The destination is filled with more bytes than the WAV holds, so a copy that did not
      // truncate would leave a tail and fail the byte comparison.
      dir.write("lip16k.wav", std::string(100000, 'x'));
      n.function(src, dst, ffmpeg, {});
      EXPECT_EQ(read_bytes(dst), wav);
      // The rate stays 24000 and the frame count stays 480, so nothing was resampled or downmixed.
      EXPECT_EQ(read_wav_info(dst), (AudioInfo{24000, 480}));
    }
  }
}

TEST_F(AudioFiles, WithoutFfmpegMissingSourceIsTheCopysError) {
  const fs::path src = dir / "missing.wav";
  const fs::path dst = dir.write("out.wav", "previous");
  try {
    normalize_audio(src, dst, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const common::FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()),
              "[Errno 2] No such file or directory: " + velmora::testing::repr_path(src));
  }
  // A failed copy leaves the existing destination as it was.
  EXPECT_EQ(read_bytes(dst), "previous");
}

// Copying a recording onto itself must fail and leave it whole, however the
// two paths are spelled.
TEST_F(AudioFiles, WithoutFfmpegSameFileFailsAndKeepsTheRecording) {
  const std::string wav = tone_wav(16000, 1, 1000);
  const fs::path take = dir.write("take.wav", wav);
  fs::create_hard_link(take, dir / "hard.wav");
  VELMORA_SYMLINK_OR_SKIP(create_symlink, take, dir / "soft.wav");
  // A hard link has a different name from the original, so detecting all four spellings needs more
  // than comparing path text.
  const fs::path spellings[] = {take, dir / "." / "take.wav", dir / "hard.wav", dir / "soft.wav"};
  for (const NamedNormalizer& n : NORMALIZERS) {
    for (const fs::path& dst : spellings) {
      SCOPED_TRACE(std::string(n.name) + " onto " + dst.string());
      try {
        n.function(take, dst, std::nullopt, {});
        ADD_FAILURE() << "no error";
      } catch (const common::OSError& error) {
        // Both paths are shown through repr_path, each as given.
        EXPECT_EQ(std::string(error.what()),
                  velmora::testing::repr_path(take) + " and " + velmora::testing::repr_path(dst) +
                      " are the same file");
      }
      EXPECT_EQ(read_bytes(take), wav);
    }
  }
}

#ifndef _WIN32  // ffmpeg is a shell script standing in, interrupted by a signal
// ffmpeg reading the recording while its copy is written to a temporary
// would replace the recording with the copy: every spelling of the source is
// refused before ffmpeg starts.
TEST_F(AudioFiles, WithFfmpegEverySpellingOfTheSourceIsRefused) {
  const std::string wav = tone_wav(16000, 1, 1000);
  const fs::path take = dir.write("take.wav", wav);
  fs::create_hard_link(take, dir / "hard.wav");
  const std::string ffmpeg = fake_ffmpeg();
  // No symlink case here. Each spelling is refused before the script runs, so no record file
  // appears.
  for (const fs::path& dst : {take, dir / "." / "take.wav", dir / "hard.wav"}) {
    SCOPED_TRACE(dst.string());
    try {
      normalize_audio(take, dst, ffmpeg);
      ADD_FAILURE() << "no error";
    } catch (const common::OSError& error) {
      // With ffmpeg, the paths are quoted with plain single quotes instead of through repr_path.
      EXPECT_EQ(std::string(error.what()),
                "'" + take.string() + "' and '" + dst.string() + "' are the same file");
    }
    EXPECT_FALSE(ffmpeg_started());
    EXPECT_EQ(read_bytes(take), wav);
  }
}

// Set by the SIGINT handler and read by the host's check. volatile sig_atomic_t makes the
// handler's write visible to the check.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void note_interrupt(int) { interrupted = 1; }

// The fake ffmpeg starts its output, then keeps interrupting the runner, as
// Ctrl+C would, and never ends by itself; the host's check throws, ffmpeg
// must not outlive the call, and the earlier copy stays as it was.
TEST_F(AudioFiles, InterruptWhileFfmpegRunsEndsIt) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &saved);
  interrupted = 0;
  const fs::path src = dir.write("in.wav", tone_wav(16000, 1, 10));
  const fs::path dst = dir.write("out.wav", "earlier copy");
  const std::string ffmpeg =
      fake_ffmpeg("for last; do :; done; printf partial > \"$last\"; echo $$ > '" +
                  (dir / "pid").string() + "'; while :; do kill -INT $PPID; sleep 0.1; done");
  struct KeyboardInterrupt : std::runtime_error {
    KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
  };
  // The check throws only after the handler has run, so the normalizer must call the check while
  // ffmpeg is still running for this throw to happen.
  EXPECT_THROW(normalize_audio(src, dst, ffmpeg,
                               [] {
                                 if (interrupted) throw KeyboardInterrupt();
                               }),
               KeyboardInterrupt);
  sigaction(SIGINT, &saved, nullptr);
  const pid_t pid = static_cast<pid_t>(std::stol(read_bytes(dir / "pid")));
  // ESRCH from kill with signal 0 means no process with the script's pid remains.
  EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH);
  EXPECT_EQ(read_bytes(dst), "earlier copy");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}
#endif

class RealFfmpeg : public AudioFiles {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "no Windows ffmpeg on this machine";
#endif
    if (!fs::exists(REAL_FFMPEG)) GTEST_SKIP() << REAL_FFMPEG << " is not installed";
  }
};

TEST_F(RealFfmpeg, Produces16kMonoOverAnExistingFile) {
  // 24000 frames at 24 kHz is one second of stereo sound, so the 16 kHz mono result should hold
  // about 16000 frames.
  const fs::path src = dir.write("output 24k stereo.wav", tone_wav(24000, 2, 24000));
  for (const NamedNormalizer& n : NORMALIZERS) {
    SCOPED_TRACE(n.name);
    // Rewritten for each normalizer, so each one must replace stale contents.
    const fs::path dst = dir.write("reference_prompt.wav", "stale contents");
    n.function(src, dst, REAL_FFMPEG.string(), {});
    const common::WavFormat format = common::read_wav_format(dst);
    EXPECT_EQ(format.sample_rate, 16000U);
    EXPECT_EQ(format.channels, 1U);
    EXPECT_EQ(format.bits_per_sample, 16U);
    // One second of sound; resampling may shift the length by a few frames.
    EXPECT_NEAR(static_cast<double>(format.num_frames), 16000.0, 160.0);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

TEST_F(RealFfmpeg, MissingSourceIsProcessErrorWithItsStatus) {
  const fs::path src = dir / "missing.wav";
  try {
    normalize_audio(src, dir / "out.wav", REAL_FFMPEG.string());
    ADD_FAILURE() << "no error";
  } catch (const common::ProcessError& error) {
    EXPECT_GT(error.status(), 0);
    const std::string ending =
        "' returned non-zero exit status " + std::to_string(error.status()) + ".";
    const std::string message = error.what();
    // rfind from position 0 returns 0 only when the message starts with this text.
    EXPECT_EQ(message.rfind("Command '['" + REAL_FFMPEG.string() + "', '-y'", 0), 0U) << message;
    EXPECT_EQ(message.substr(message.size() - ending.size()), ending);
  }
}

// The recording survives both spellings of "the same file", refused before
// ffmpeg starts.
TEST_F(RealFfmpeg, SameFileNeverDestroysTheRecording) {
  const std::string wav = tone_wav(24000, 2, 48000);
  const fs::path take = dir.write("take.wav", wav);
  // Both the identical path and the one with a "." component are refused by raising OSError.
  EXPECT_THROW(normalize_audio(take, take, REAL_FFMPEG.string()), common::OSError);
  EXPECT_THROW(normalize_audio(take, dir / "." / "take.wav", REAL_FFMPEG.string()),
               common::OSError);
  EXPECT_EQ(read_bytes(take), wav);
}

TEST(ReadWavInfo, ReadsRateAndFrames) {
  TempDir dir;
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t frames;
  };
  // The 0 Hz case shows that read_wav_info reports a zero rate as it stands instead of rejecting
  // it.
  const Case cases[] = {{16000, 1, 32000}, {24000, 2, 777}, {0, 1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const fs::path path = dir.write("a.wav", tone_wav(c.rate, c.channels, c.frames));
    EXPECT_EQ(read_wav_info(path), (AudioInfo{c.rate, c.frames}));
  }
}

TEST(ReadWavInfo, ErrorsPropagate) {
  TempDir dir;
  // Text that is not a WAV is a ValueError; a missing file is a FileNotFoundError.
  EXPECT_THROW(read_wav_info(dir.write("text.wav", "not audio at all")), common::ValueError);
  EXPECT_THROW(read_wav_info(dir / "missing.wav"), common::FileNotFoundError);
}

}  // namespace
}  // namespace velmora::runner_kit
