#pragma once

#include <pybind11/pybind11.h>

#include <span>

#include "src/common/json_value.h"

namespace velmora::python {

// The request keys one synthesis job reads: request[key] for the required
// ones, request.get(key) for the others (a missing one reads as None, which
// the jobs treat alike).
struct JobRequestKeys {
  std::span<const char* const> required;
  std::span<const char* const> optional;
};

// The request a worker passes to run_synthesis, as the job sees it: only the
// keys it reads are looked at, so the worker may keep anything under other
// keys. A request that is not a mapping raises the TypeError its first key
// read raises; a missing required key stays missing, and fails when the job
// comes to it.
common::Json job_request(const pybind11::handle& request, const JobRequestKeys& keys);

// job_request with the keys both synthesis jobs read, and `extra_optional`
// keys that one runner's job reads besides them.
common::Json synthesis_job_request(const pybind11::handle& request,
                                   std::span<const char* const> extra_optional = {});

}  // namespace velmora::python
