#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// Waits that a signal wakes. Every blocking wait of the library
// (wait_for_descriptor, wait_for_process and those below) waits on the thing
// it needs and on one process-wide wake-up together. The handler of SIGINT
// and SIGTERM (on Windows also SIGBREAK) that the host installed (a Python
// interpreter's) is chained behind one that runs it and then wakes every
// wait, in whatever thread the signal arrives; a signal with the default or
// ignore action is left alone and wakes nothing. A wait re-chains when the
// host has installed a handler since. Our handler does not restart
// interrupted calls, so a blocked open(2) or read(2) ends with EINTR too.
//
// On Windows the console's close, logoff and shutdown events are stop
// requests too: they raise SIGTERM through the same chain (as POSIX's
// SIGTERM ends a job with status 143), when the host handles SIGTERM, and
// hold the system's end of the process off until the process ends itself.
//
// A wait's `on_interrupt` (the host's interrupt check: it acts on a signal
// that arrived, typically by throwing) runs before the wait blocks and again
// after each wake-up; an exception from it ends the wait. A signal that
// arrives between that check and the block leaves the wake-up set, so the
// wait returns at once. One wake-up is shared: two threads waiting at once
// may take each other's wake-up, which the next check of the signalled thread
// still sees.
namespace velmora::platform {

// Wakes every wait from any thread, as a signal does, without a signal: a
// thread that has work for the waiting one (a serve session's reader thread
// with a new line or a cancel) calls it after it has made the work visible.
// Never blocks; touches nothing but the wake-up itself.
void wake_waits();

// Blocks until `ready` returns true: it is asked, after `on_interrupt`, before
// the wait blocks and after each wake-up (wake_waits or a signal). `ready`
// must become true before the wake_waits that announces it.
void wait_until_ready(const std::function<void()>& on_interrupt,
                      const std::function<bool()>& ready);

// The host's interrupt check, for blocking calls deep in the library that
// have no caller's check at hand (opening or reading a FIFO). Runs nothing
// until a host sets one.
void set_interrupt_check(std::function<void()> check);
void check_interrupt();

// std::fopen as open_native_file, for a path that may name a FIFO, whose open
// blocks until the other end is opened: a signal ends that wait, runs the
// interrupt check (which may throw) and the open is tried again. Null with
// errno set on failure.
std::FILE* open_native_file_interruptibly(const std::filesystem::path& path, const char* mode);

// The whole content of the FIFO at `path` up to its end of input, read in a
// wait that a signal wakes (the interrupt check runs then). Sets `error`
// when it cannot be opened or read.
std::string read_named_pipe(const std::filesystem::path& path, std::error_code& error);

}  // namespace velmora::platform
