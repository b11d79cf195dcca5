// Baseline for the runner overhead: start the embedded interpreter exactly as
// the console runners do, import torch and torchaudio, end the interpreter.
#include "src/model_host/python_host.h"
#include "src/runner_kit/program.h"

int main() {
  return velmora::runner_kit::run_console_program([] {
    velmora::model_host::ensure_interpreter();
    velmora::model_host::import_module("torch");
    velmora::model_host::import_module("torchaudio");
    return 0;
  });
}
