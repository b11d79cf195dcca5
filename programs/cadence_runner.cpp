// cadence_runner --request <path>: one CosyVoice3 zero-shot synthesis job.
#include <cstdio>
#include <string>
#include <vector>

#include "src/common/command_line.h"
#include "src/model_host/console_program.h"
#include "src/velmora_api/runners/cadence_runner/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string prog = velmora::common::program_name(argc > 0 ? argv[0] : "cadence_runner");
  const velmora::cadence_runner::Console console{
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }};
  return velmora::model_host::run_console_program(
      [&] { return velmora::cadence_runner::main(std::nullopt, arguments, console, prog); });
}
