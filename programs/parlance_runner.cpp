// parlance_runner --request <path>: one IndexTTS1 zero-shot synthesis job.
#include <cstdio>
#include <string>
#include <vector>

#include "src/common/command_line.h"
#include "src/common/process_arguments.h"
#include "src/model_host/console_program.h"
#include "src/parlance_runner/entry.h"
#include "src/platform/console.h"
#include "src/runner_kit/serve_session.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments = velmora::common::process_arguments(argc, argv);
  const std::string prog =
      velmora::common::program_name(arguments.empty() ? "parlance_runner" : arguments.front());
  if (!arguments.empty()) arguments.erase(arguments.begin());
  const velmora::runner_kit::Console console{
      [](std::string_view text) { velmora::platform::write_console_text(stderr, text); }};
  // A serve session that reached the end of its input skips the interpreter's
  // teardown: the loaded model would only be taken apart for nothing.
  const bool serving = velmora::runner_kit::serve_requested(std::nullopt, arguments);
  return velmora::model_host::run_console_program(
      [&] { return velmora::parlance_runner::main(std::nullopt, arguments, console, prog); },
      serving);
}
