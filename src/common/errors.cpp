#include "src/common/errors.h"

#include <cerrno>

#include "src/common/json_value.h"

namespace velmora::common {

// The subclass Python's OSError constructor picks for an error number.
const char* OSError::kind() const noexcept {
  switch (errno_value_) {
    case ENOENT: return "FileNotFoundError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    default: return "OSError";
  }
}

KeyError::KeyError(std::string key) : Error(python_repr(Json(key))), key_(std::move(key)) {}

}  // namespace velmora::common
