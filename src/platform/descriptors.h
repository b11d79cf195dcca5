#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

// The C runtime's file descriptors (standard input and output, pipes) and
// the one wait on them that a signal wakes.
namespace velmora::platform {

// read(2) and write(2) on a descriptor (_read and _write on Windows): the
// number of bytes moved, or -1 with errno set. On Windows a pipe that
// wait_for_descriptor waited on is read and written through the wait's
// helper (see there): a read returns what the helper has read, and a write
// that a wake-up interrupted returns -1 with EINTR while it goes on; called
// again (with the same bytes, as after EINTR) once it has finished, it
// reports what that write moved.
long read_descriptor(int fd, char* data, std::size_t size);
long write_descriptor(int fd, const char* data, std::size_t size);

// close(2) of `fd`; -1 with errno set on failure. On Windows it also drops
// the helper of a pipe that was waited on, whose result would otherwise be
// taken for that of a later descriptor with the same number; a transfer still
// in flight goes on for the closed pipe alone.
int close_descriptor(int fd);

// dup(2) of `fd`, or -1 with errno set. The copy is this process's own: a
// child process does not inherit it (close-on-exec on POSIX), so a child left
// running cannot keep the stream it writes to open. On Windows the copy is in
// binary mode, so that it writes bytes as they are, with no "\r" added before
// a "\n".
int duplicate_descriptor(int fd);

// dup2(2): `fd` onto `target`; -1 with errno set on failure.
int duplicate_descriptor_onto(int fd, int target);

// Makes `fd` move bytes as they are: on Windows the C runtime's text mode
// would end the input at a byte 0x1A (Ctrl+Z) and drop each "\r" before a
// "\n". Nothing to do on POSIX.
void use_binary_mode(int fd);

enum class WaitFor { reading, writing };

// Blocks until `fd` can be read (end of input and errors count) or written,
// or until `timeout` has passed; returns false then. The wait is one a signal
// wakes (see src/platform/signals.h): `on_interrupt` runs before it blocks
// and after each wake-up; an exception from it ends the wait.
//
// POSIX polls the descriptor. A Windows pipe cannot be polled: the wait hands
// the read (of up to 64 KiB) to a helper thread and waits for it to finish,
// and a write waits for the write that write_descriptor handed to the helper
// before. A Windows console is read the same way; a disk file never blocks
// for long and is not waited for.
bool wait_for_descriptor(int fd, WaitFor what, const std::function<void()>& on_interrupt,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace velmora::platform
