#pragma once

#include "src/common/json_value.h"
#include "src/model_host/object.h"

namespace velmora::model_host {

// The Python value json.loads would give for `value`: dicts keep member order,
// and a lone surrogate text (in a key too) is a str holding the surrogate.
Object to_python(const common::Json& value);

// The JSON value of a Python value built from dict, list, tuple, str, int,
// float, bool and None, as json.dumps sees it: dict keys that are numbers,
// booleans or None become their JSON text, an int beyond 64 bits is kept
// exactly (common::big_integer), and a path object (os.PathLike) becomes its
// text. Throws common::TypeError "Object of type set is not JSON serializable"
// for anything else, common::ValueError for a container that holds itself and
// for nesting deeper than Python's recursion limit.
common::Json from_python(const Object& value);

}  // namespace velmora::model_host
