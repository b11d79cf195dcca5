// Baseline for the runner overhead: start the embedded interpreter exactly as
// the console runners do, import torch and torchaudio, end the interpreter.
#include "src/model_host/console_program.h"
#include "src/model_host/python_host.h"

int main() {
  return velmora::model_host::run_console_program([] {
    velmora::model_host::ensure_interpreter();
    velmora::model_host::import_module("torch");
    velmora::model_host::import_module("torchaudio");
    return 0;
  });
}
