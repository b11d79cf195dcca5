#pragma once

#include "src/common/json_value.h"
#include "src/model_host/object.h"

namespace velmora::model_host {

// The Python value json.loads would give for `value`: dicts keep member order.
Object to_python(const common::Json& value);

// The JSON value of a Python value built from dict (text keys), list, tuple,
// str, int, float, bool and None. Throws common::ValueError for anything else
// and for an integer that does not fit in 64 bits.
common::Json from_python(const Object& value);

}  // namespace velmora::model_host
