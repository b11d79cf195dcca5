// cadence_runner --request <path>: one CosyVoice3 zero-shot synthesis job.
#include "src/cadence_runner/entry.h"
#include "src/runner_kit/program.h"

int main(int argc, char** argv) {
  return velmora::runner_kit::run_program(argc, argv, velmora::cadence_runner::RUNNER);
}
