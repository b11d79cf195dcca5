#include "src/common/errors.h"

#include "src/common/json_value.h"

namespace velmora::common {

KeyError::KeyError(std::string key) : Error(python_repr(Json(key))), key_(std::move(key)) {}

}  // namespace velmora::common
