#include "src/runner_kit/program.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/command_line.h"
#include "src/common/errors.h"
#include "src/common/process_arguments.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/platform/console.h"
#include "src/runner_kit/command_line.h"
#include "src/runner_kit/entry.h"

namespace velmora::runner_kit {
namespace {

void print_error(const std::string& text) {
  std::fflush(stdout);
  platform::write_console_text(stderr, text);
}

int run_guarded(const std::function<int()>& program) {
  try {
    const int status = program();
    // A signal that arrived after the job's last Python call (while the
    // report was written) ends the program here, as interrupted, rather than
    // as an "Exception ignored" in the interpreter's shutdown.
    model_host::check_interrupts();
    return status;
  } catch (const common::CommandLineExit& exit) {
    platform::write_console_text(exit.to_stdout() ? stdout : stderr, exit.output());
    return exit.status();
  } catch (const model_host::Interrupted&) {
    print_error("KeyboardInterrupt\n");
    return model_host::INTERRUPTED_EXIT_STATUS;
  } catch (const model_host::ExitRequested& exit) {
    if (!exit.message().empty()) print_error(exit.message() + "\n");
    return exit.status();
  } catch (const model_host::PythonError& error) {
    print_error(error.traceback_text());
    return 1;
  } catch (const common::Error& error) {
    print_error(std::string(error.kind()) + ": " + error.what() + "\n");
    return 1;
  } catch (const std::exception& error) {
    print_error(std::string("Error: ") + error.what() + "\n");
    return 1;
  }
}

}  // namespace

int run_program(int argc, char** argv, const Runner& runner) {
  const ProgramArguments command_line =
      split_program_arguments(common::process_arguments(argc, argv), runner.name);
  const Console console{[](std::string_view text) { platform::write_console_text(stderr, text); }};
  // A serve session that reached the end of its input skips the interpreter's
  // teardown: the loaded model would only be taken apart for nothing.
  return run_console_program(
      [&] { return run_runner(command_line.arguments, command_line.prog, console, runner); },
      serve_requested(command_line.arguments));
}

int run_console_program(const std::function<int()>& program, bool quick_end) {
  const int status = run_guarded(program);
  std::fflush(stdout);
  if (quick_end && status == 0) model_host::exit_without_teardown(status);
  // Python itself ends with 120 when it cannot flush its output at exit.
  if (!model_host::finalize_hosted_interpreter() && status == 0) return 120;
  return status;
}

}  // namespace velmora::runner_kit
