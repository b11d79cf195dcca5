// Descriptors on Windows: the C runtime's _read and _write.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>

#include "src/platform/descriptors.h"

namespace velmora::platform {

long read_descriptor(int fd, char* data, std::size_t size) {
  return _read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

long write_descriptor(int fd, const char* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
}

int duplicate_descriptor(int fd) {
  const int copy = _dup(fd);
  if (copy >= 0) _setmode(copy, _O_BINARY);
  return copy;
}

int duplicate_descriptor_onto(int fd, int target) { return _dup2(fd, target); }

void use_binary_mode(int fd) { _setmode(fd, _O_BINARY); }

// A descriptor cannot be waited on here: only the check runs, and the
// blocking call that follows is not woken.
bool wait_for_descriptor(int, WaitFor, const std::function<void()>& on_interrupt,
                         std::optional<std::chrono::milliseconds>) {
  if (on_interrupt) on_interrupt();
  return true;
}

}  // namespace velmora::platform
