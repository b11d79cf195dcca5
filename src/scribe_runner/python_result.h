#pragma once

#include "src/model_host/object.h"
#include "src/scribe_runner/result_value.h"

namespace velmora::scribe_runner {

// The value tree of a Python value, in one pass. Values of other types (and
// ints beyond 64 bits) stay Python objects that float(), bool(), str() and
// repr() are asked about only when a rule needs the answer.
ResultTree tree_from_python(const model_host::Object& value);

}  // namespace velmora::scribe_runner
