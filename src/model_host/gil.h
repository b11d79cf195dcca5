#pragma once

#include <Python.h>

namespace velmora::model_host {

// Holds the GIL for a scope, whether or not this thread already had it.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace velmora::model_host
