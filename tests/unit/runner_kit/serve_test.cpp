#include "src/runner_kit/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "src/common/child_process.h"
#include "src/common/errors.h"

namespace velmora::runner_kit {
namespace {

using common::Json;

// The job a line asks for; fails the test for a cancel line.
ServeJob job_of(std::string_view line) {
  const ServeLine parsed = parse_serve_line(line);
  EXPECT_TRUE(std::holds_alternative<ServeJob>(parsed)) << line;
  return std::holds_alternative<ServeJob>(parsed) ? std::get<ServeJob>(parsed) : ServeJob{};
}

TEST(ParseServeLine, AcceptsBothJobForms) {
  const ServeJob inline_job = job_of(R"({"id": 7, "request": {"text": "hi"}})");
  EXPECT_EQ(inline_job.id, Json(7));
  ASSERT_TRUE(inline_job.request.has_value());
  EXPECT_EQ((*inline_job.request)["text"], "hi");
  EXPECT_FALSE(inline_job.request_path.has_value());

  const ServeJob file_job =
      job_of(R"({"request_path": "/jobs/a.json", "id": {"n": [1]}, "extra": 1})");
  EXPECT_EQ(file_job.id, Json::parse(R"({"n": [1]})"));
  EXPECT_EQ(file_job.request_path, "/jobs/a.json");
  EXPECT_FALSE(file_job.request.has_value());

  EXPECT_TRUE(job_of(R"({"id": null, "request": {}})").id.is_null());
}

// A line parse_serve_line refuses: its id and how its message starts.
struct RefusedLine {
  const char* line;
  const char* id;  // JSON of the refusal's id
  const char* message_start;
};

void expect_refused(std::span<const RefusedLine> cases) {
  for (const RefusedLine& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      parse_serve_line(c.line);
      ADD_FAILURE() << "accepted";
    } catch (const ServeLineError& error) {
      EXPECT_EQ(error.id(), Json::parse(c.id));
      EXPECT_EQ(std::string(error.what()).rfind(c.message_start, 0), 0u) << error.what();
    }
  }
}

TEST(ParseServeLine, RefusesWrongShapesWithTheIdWhenThereIsOne) {
  const RefusedLine cases[] = {
      {"not json", "null", "invalid JSON line: Expecting value: line 1 column 1 (char 0)"},
      {R"({"id": 1, "request": {})", "null", "invalid JSON line: "},
      {"\xff\xfe", "null", "invalid JSON line: "},
      {R"(["id", 1])", "null", "a job line must be a JSON object, not array"},
      {R"("text")", "null", "a job line must be a JSON object, not string"},
      {R"({"request": {}})", "null", "a job line needs an \"id\""},
      {R"({"id": "a"})", "\"a\"", "a job line needs exactly one of"},
      {R"({"id": "a", "request": {}, "request_path": "x"})", "\"a\"",
       "a job line needs exactly one of"},
      {R"({"id": 2, "request": [1]})", "2", "\"request\" must be a JSON object, not array"},
      {R"({"id": 2, "request": null})", "2", "\"request\" must be a JSON object, not null"},
      {R"({"id": 3, "request_path": 5})", "3", "\"request_path\" must be a non-empty string"},
      {R"({"id": 3, "request_path": ""})", "3", "\"request_path\" must be a non-empty string"},
  };
  expect_refused(cases);
}

TEST(ParseServeLine, ReadsCancelLines) {
  struct Case {
    const char* line;
    const char* id;  // JSON of the job id the line cancels
  };
  const Case cases[] = {
      {R"({"cancel": 7})", "7"},
      {R"({"cancel": "job-1"})", "\"job-1\""},
      {R"({"cancel": null})", "null"},
      {R"({"cancel": {"n": [1, 2.5]}, "extra": true})", R"({"n": [1, 2.5]})"},
      // A cancel line has no id of its own: an "id" beside it is ignored.
      {R"({"id": 3, "cancel": 4})", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ServeLine parsed = parse_serve_line(c.line);
    ASSERT_TRUE(std::holds_alternative<ServeCancel>(parsed));
    EXPECT_EQ(std::get<ServeCancel>(parsed).id, Json::parse(c.id));
  }
}

TEST(ParseServeLine, RefusesCancelLinesThatAskForAJobOrHaveNoUsableId) {
  const RefusedLine cases[] = {
      {R"({"cancel": 1, "request": {}})", "null",
       "a line cannot both cancel a job and ask for one"},
      {R"({"cancel": 1, "request_path": "/r.json"})", "null",
       "a line cannot both cancel a job and ask for one"},
      {R"({"id": 5, "cancel": 1, "request": {}})", "5",
       "a line cannot both cancel a job and ask for one"},
      {R"({"id": "\ud800", "cancel": 1, "request": {}})", "null",
       "a line cannot both cancel a job and ask for one"},
      {R"({"cancel": "\ud800"})", "null", "invalid JSON line: "},
      {R"({"cancel": ["\udc00"]})", "null", "invalid JSON line: "},
      {R"({"cancel": 1)", "null", "invalid JSON line: "},
  };
  expect_refused(cases);
}

TEST(ServeEvents, AreSingleLinesWithTextUnescaped) {
  EXPECT_EQ(progress_event(Json("j1"), 33, "CosyVoice3 model loading", std::string("a\nb")),
            "{\"id\":\"j1\",\"event\":\"progress\",\"progress\":33,"
            "\"message\":\"CosyVoice3 model loading\",\"log_message\":\"a\\nb\"}\n");
  EXPECT_EQ(progress_event(Json(1), 35, "x", std::nullopt),
            "{\"id\":1,\"event\":\"progress\",\"progress\":35,\"message\":\"x\","
            "\"log_message\":null}\n");
  EXPECT_EQ(done_event(Json::parse(R"({"a": [1, 2.5]})"), "/out/报告.json"),
            "{\"id\":{\"a\":[1,2.5]},\"event\":\"done\",\"report_path\":\"/out/报告.json\"}\n");
  EXPECT_EQ(failed_event(nullptr, 2, "bad \"line\""),
            "{\"id\":null,\"event\":\"failed\",\"status\":2,\"message\":\"bad \\\"line\\\"\"}\n");
  // Seconds keep their decimal point, as in the report.
  EXPECT_EQ(chunk_event(Json("j1"), {1, 10, "/out/chunks/chunk_0001.wav", 0.0, 2.1}),
            "{\"id\":\"j1\",\"event\":\"chunk\",\"index\":1,\"count\":10,"
            "\"path\":\"/out/chunks/chunk_0001.wav\",\"start_seconds\":0.0,"
            "\"duration_seconds\":2.1}\n");
}

#ifndef _WIN32

// What the jobs below report for their one chunk file.
std::string one_chunk_event(const Json& id) {
  return chunk_event(id, {1, 2, "/c/chunk_0001.wav", 0.0, 2.1});
}

// A pipe whose write end the test fills before the reader reads.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_write();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void write(std::string_view text) const {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<long>(text.size()));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  std::string read_all() const {
    std::string out;
    char chunk[4096];
    long count = 0;
    while ((count = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, count);
    return out;
  }
};

// Reads `input` through a pipe, written by a second thread as a caller
// would, since more than the pipe's buffer may be waiting.
std::vector<std::string> read_lines(std::string_view input) {
  Pipe pipe;
  std::thread writer([&] {
    pipe.write(input);
    pipe.close_write();
  });
  LineReader reader(pipe.fds[0], [] {});
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  writer.join();
  return lines;
}

TEST(LineReader, SplitsLinesAndKeepsALastLineWithoutBreak) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_lines(""), Lines{});
  EXPECT_EQ(read_lines("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(read_lines("a\r\n\nlast"), (Lines{"a", "", "last"}));
  EXPECT_EQ(read_lines("\xe4\xbd\xa0\xe5\xa5\xbd\n"), Lines{"\xe4\xbd\xa0\xe5\xa5\xbd"});
  const std::string long_line(200000, 'x');
  EXPECT_EQ(read_lines(long_line + "\nz"), (Lines{long_line, "z"}));
}

TEST(LineReader, RunsTheInterruptCheckWhenASignalBreaksTheWait) {
  // A handler without SA_RESTART, as Python installs its own, makes read()
  // return EINTR; the check may end the session by throwing.
  static volatile std::sig_atomic_t signalled = 0;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { signalled = 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  Pipe pipe;
  int checks = 0;
  LineReader reader(pipe.fds[0], [&] {
    ++checks;
    if (signalled) throw common::Error("interrupted");
  });
  ::alarm(1);
  EXPECT_THROW(reader.next(), common::Error);
  EXPECT_EQ(checks, 2);  // before the wait, and when the signal broke it
  sigaction(SIGALRM, &previous, nullptr);
}

// A host's SIGINT handler (records the signal, as Python's does) and its
// interrupt check, put back as they were afterwards.
class RecordedInterrupt {
 public:
  RecordedInterrupt() {
    signalled = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { signalled = 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_);
  }
  ~RecordedInterrupt() { sigaction(SIGINT, &saved_, nullptr); }
  RecordedInterrupt(const RecordedInterrupt&) = delete;
  RecordedInterrupt& operator=(const RecordedInterrupt&) = delete;

  // The check; the signal comes just after its first call found nothing,
  // before the wait blocks.
  std::function<void()> check_then_signal() {
    return [this] {
      if (signalled) throw common::Error("interrupted");
      if (++checks == 1) std::raise(SIGINT);
    };
  }

  static volatile std::sig_atomic_t signalled;
  int checks = 0;

 private:
  struct sigaction saved_ {};
};

volatile std::sig_atomic_t RecordedInterrupt::signalled = 0;

// Unblocks a wait that the signal failed to end, after a while, so that the
// test fails instead of hanging.
class Rescue {
 public:
  explicit Rescue(std::function<void()> unblock)
      : thread_([this, unblock = std::move(unblock)] {
          for (int waited = 0; waited < 1000 && !done_; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (!done_) unblock();
        }) {}
  ~Rescue() {
    done_ = true;
    thread_.join();
  }
  Rescue(const Rescue&) = delete;
  Rescue& operator=(const Rescue&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A signal between the check and the blocking read or write ends the wait
// at once: the read of the next line, and an event write to a reader that
// does not read.
TEST(SignalDuringServeWaits, ASignalJustBeforeTheBlockEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void(Pipe& pipe, const std::function<void()>& check)> wait;
    std::function<void(Pipe& pipe)> unblock;
  };
  const Case cases[] = {
      {"reading the next line",
       [](Pipe& pipe, const auto& check) {
         LineReader reader(pipe.fds[0], check);
         reader.next();
       },
       [](Pipe& pipe) { pipe.write("rescued\n"); }},
      {"writing an event nobody reads",
       [](Pipe& pipe, const auto& check) {
         const int flags = fcntl(pipe.fds[1], F_GETFL);
         fcntl(pipe.fds[1], F_SETFL, flags | O_NONBLOCK);
         const std::string block(4096, 'x');
         while (::write(pipe.fds[1], block.data(), block.size()) > 0) {
         }
         fcntl(pipe.fds[1], F_SETFL, flags);
         const EventWriter events(pipe.fds[1], check);
         events.write("{\"id\":1}\n");
       },
       [](Pipe& pipe) {
         char drain[65536];
         while (::read(pipe.fds[0], drain, sizeof drain) == sizeof drain) {
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedInterrupt interrupt;
    Pipe pipe;
    const Rescue rescue([&] { c.unblock(pipe); });
    EXPECT_THROW(c.wait(pipe, interrupt.check_then_signal()), common::Error);
    EXPECT_EQ(interrupt.checks, 1);
  }
}

// The last event of a session that an interrupt ends is written when there
// is room, and dropped, without waiting, when the reader does not read.
TEST(EventWriter, WriteIfRoomNeverWaits) {
  Pipe pipe;
  const EventWriter events(pipe.fds[1], [] { FAIL() << "no wait, no check"; });
  events.write_if_room("{\"id\":1}\n");
  const int flags = fcntl(pipe.fds[1], F_GETFL);
  fcntl(pipe.fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(pipe.fds[1], block.data(), block.size()) > 0) {
  }
  fcntl(pipe.fds[1], F_SETFL, flags);
  events.write_if_room("{\"id\":2}\n");
  pipe.close_write();
  const std::string out = pipe.read_all();
  EXPECT_EQ(out.substr(0, 9), "{\"id\":1}\n");
  EXPECT_EQ(out.find("\"id\":2"), std::string::npos);
}

TEST(ServeSession, AnswersEveryLineAndGoesOnAfterRefusalsAndFailures) {
  Pipe input;
  Pipe output;
  input.write(R"({"id": 1, "request": {"ok": true}})"
              "\n\n  \nnot json\n"
              R"({"id": 2, "request": {"ok": false}})"
              "\n"
              R"({"id": 3, "request_path": "/r.json"})");
  input.close_write();
  LineReader reader(input.fds[0], {});
  const EventWriter events(output.fds[1]);
  std::vector<Json> seen;
  const int status = serve_session(
      reader, events,
      [&](const ServeJob& job, const ProgressCallback& progress, const ChunkCallback& chunk) {
        seen.push_back(job.id);
        progress(50, "half", std::nullopt);
        chunk({1, 2, "/c/chunk_0001.wav", 0.0, 2.1});
        JobOutcome outcome;
        if (job.request && !(*job.request)["ok"].get<bool>()) {
          outcome.status = SERVE_JOB_FAILED;
          outcome.message = "Runner failed: no";
        } else {
          outcome.report_path = "/out/" + job.id.dump() + ".json";
        }
        return outcome;
      });
  output.close_write();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, (std::vector<Json>{1, 2, 3}));
  const std::string expected =
      progress_event(1, 50, "half", std::nullopt) + one_chunk_event(1) +
      done_event(1, "/out/1.json") +
      failed_event(nullptr, SERVE_LINE_REFUSED,
                   "invalid JSON line: Expecting value: line 1 column 1 (char 0)") +
      progress_event(2, 50, "half", std::nullopt) + one_chunk_event(2) +
      failed_event(2, SERVE_JOB_FAILED, "Runner failed: no") +
      progress_event(3, 50, "half", std::nullopt) + one_chunk_event(3) +
      done_event(3, "/out/3.json");
  EXPECT_EQ(output.read_all(), expected);
}

TEST(ServeSession, AnEndedJobIsAnsweredThenEndsTheSession) {
  Pipe input;
  Pipe output;
  input.write("{\"id\": 1, \"request\": {}}\n{\"id\": 2, \"request\": {}}\n");
  input.close_write();
  // The session ends before its reader thread may have read the end of the
  // input; that thread keeps a descriptor of its own, which nothing closes
  // under it (and no later test's pipe takes its number).
  LineReader reader(::dup(input.fds[0]), {});
  const EventWriter events(output.fds[1]);
  int runs = 0;
  EXPECT_THROW(serve_session(reader, events,
                             [&](const ServeJob&, const ProgressCallback&, const ChunkCallback&) {
                               ++runs;
                               JobOutcome outcome;
                               outcome.status = 143;
                               outcome.message = "SystemExit: 143";
                               outcome.job_end =
                                   std::make_exception_ptr(common::Error("terminated"));
                               return outcome;
                             }),
               common::Error);
  output.close_write();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(output.read_all(), failed_event(1, 143, "SystemExit: 143"));
}

TEST(ServeSession, ACancelStopsTheRunningJobTakesAWaitingOneAndNamesAnUnknownId) {
  Pipe input;
  Pipe output;
  input.write(R"({"id": 1, "request": {}})"
              "\n");
  const EventWriter events(output.fds[1]);
  std::mutex lock;
  std::condition_variable changed;
  int cancels = 0;
  int forgets = 0;
  SessionHooks hooks;
  hooks.cancel_job = [&] {
    const std::lock_guard<std::mutex> held(lock);
    ++cancels;
    changed.notify_all();
  };
  hooks.forget_cancel = [&] {
    const std::lock_guard<std::mutex> held(lock);
    ++forgets;
  };
  std::vector<Json> seen;
  // Job 1 sends the rest of the input itself, so every line below is read
  // while it runs; the reader takes them in order, so the cancel of job 1
  // comes last.
  const int status = serve_session(
      LineReader(input.fds[0], {}), events,
      [&](const ServeJob& job, const ProgressCallback& progress, const ChunkCallback&) {
        seen.push_back(job.id);
        progress(10, "started", std::nullopt);
        input.write(R"({"id": 2, "request": {}})"
                    "\n"
                    R"({"cancel": 2})"
                    "\n"
                    R"({"cancel": 9})"
                    "\n"
                    R"({"cancel": 1})"
                    "\n");
        input.close_write();
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return cancels > 0; });
        JobOutcome outcome;
        outcome.cancelled = true;
        return outcome;
      },
      hooks);
  output.close_write();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, (std::vector<Json>{1}));
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(forgets, 2);  // as the job started and as it ended
  EXPECT_EQ(output.read_all(), progress_event(1, 10, "started", std::nullopt) + cancelled_event(2) +
                                   failed_event(9, SERVE_LINE_REFUSED, std::string(NO_SUCH_JOB)) +
                                   cancelled_event(1));
}

TEST(ServeSession, AJobReadAfterTheRunningOneStartsOnlyAfterItEnds) {
  // The reader thread reads ahead, yet jobs still run one at a time, in
  // order, each job's events together.
  Pipe input;
  Pipe output;
  input.write(R"({"id": 1, "request": {}})"
              "\n");
  const EventWriter events(output.fds[1]);
  std::vector<Json> seen;
  const int status = serve_session(
      LineReader(input.fds[0], {}), events,
      [&](const ServeJob& job, const ProgressCallback& progress, const ChunkCallback&) {
        seen.push_back(job.id);
        if (job.id == Json(1)) {
          input.write(
              "not json\n"
              R"({"id": 2, "request": {}})"
              "\n");
          input.close_write();
        }
        progress(50, "half", std::nullopt);
        JobOutcome outcome;
        outcome.report_path = "/out/" + job.id.dump() + ".json";
        return outcome;
      });
  output.close_write();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, (std::vector<Json>{1, 2}));
  EXPECT_EQ(output.read_all(),
            progress_event(1, 50, "half", std::nullopt) + done_event(1, "/out/1.json") +
                failed_event(nullptr, SERVE_LINE_REFUSED,
                             "invalid JSON line: Expecting value: line 1 column 1 (char 0)") +
                progress_event(2, 50, "half", std::nullopt) + done_event(2, "/out/2.json"));
}

TEST(EventWriter, AGoneReaderIsAnOSError) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  ::close(pipe.fds[0]);
  pipe.fds[0] = -1;
  const EventWriter events(pipe.fds[1]);
  EXPECT_THROW(events.write("{}\n"), common::OSError);
}

// A child left running by a job (ffmpeg) must not hold the event stream, or
// the product would never see its end.
TEST(TakeStdoutForEvents, ChildProcessesDoNotInheritTheEventDescriptor) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 99;
    try {
      const int events = take_stdout_for_events();
      status = static_cast<int>(
          common::run_process({"sh", "-c", "test ! -e /proc/self/fd/$0", std::to_string(events)}));
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw the event descriptor";
}

#endif

#ifdef _WIN32

// Standard input starts in the C runtime's text mode, where a byte 0x1A
// (Ctrl+Z) reads as the end of input: the jobs after it would be lost.
TEST(LineReader, ReadsCtrlZAndCarriageReturnsAsBytes) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(_pipe(fds, 4096, _O_TEXT), 0);
  _setmode(fds[1], _O_BINARY);  // the bytes as the product sends them
  const std::string input = "{\"id\": \"\x1a\"}\r\nsecond\r\nthird";
  ASSERT_EQ(_write(fds[1], input.data(), static_cast<unsigned>(input.size())),
            static_cast<int>(input.size()));
  _close(fds[1]);
  LineReader reader(fds[0], [] {});
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  _close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"id\": \"\x1a\"}", "second", "third"}));
}

#endif

}  // namespace
}  // namespace velmora::runner_kit
