// parlance_runner --request <path>: one IndexTTS1 zero-shot synthesis job.
#include "src/parlance_runner/entry.h"
#include "src/runner_kit/program.h"

int main(int argc, char** argv) {
  return velmora::runner_kit::run_program(argc, argv, velmora::parlance_runner::RUNNER);
}
