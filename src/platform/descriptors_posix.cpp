// Descriptors on POSIX systems: read(2), write(2) and a poll(2) that the
// wake-up pipe joins.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "src/platform/descriptors.h"
#include "src/platform/wake.h"

namespace velmora::platform {

long read_descriptor(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }

long write_descriptor(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}

int close_descriptor(int fd) { return ::close(fd); }

// F_DUPFD_CLOEXEC with a floor of 0 gives the lowest free descriptor with close-on-exec set, so
// the copy is not inherited by spawned children; dup2 below does not set that flag on `target`.
int duplicate_descriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int duplicate_descriptor_onto(int fd, int target) { return ::dup2(fd, target); }

// POSIX descriptors have no text mode, so there is nothing to switch.
void use_binary_mode(int) {}

bool wait_for_descriptor(int fd, WaitFor what, const std::function<void()>& on_interrupt,
                         std::optional<std::chrono::milliseconds> timeout) {
  // Only the direction is translated here, into the poll event wait_with_wake watches.
  return wake::wait_with_wake(fd, what == WaitFor::reading ? POLLIN : POLLOUT, on_interrupt,
                              timeout);
}

}  // namespace velmora::platform
