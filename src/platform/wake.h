#pragma once

// The process-wide wake-up that the handlers of src/platform/signals.h set,
// for the platform's own waits (descriptors, child processes). Not for use
// outside src/platform.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velmora::platform::wake {

#ifdef _WIN32

// The wake-up event (a manual-reset event HANDLE), with the handlers chained
// first. Throws std::system_error when the system gives no event.
void* arm();

// Waits for `handle` (or, for null, nothing but the wake-up and the timeout)
// and the wake-up together; see wait_for_descriptor for `on_interrupt`.
// True when `handle` is signalled (or the wait failed: the call that follows
// reports it), false when `timeout` has passed.
bool wait_with_wake(void* handle, const std::function<void()>& on_interrupt,
                    std::optional<std::chrono::milliseconds> timeout);

#else

// Chains the handlers first; returns the wake-up pipe's read end. Throws
// std::system_error when the system gives no pipe.
int arm();

// Waits for `fd` with poll(2) `events` (or, for -1, nothing but the wake-up
// and the timeout) and the wake-up together; `ready` is asked after each
// wake-up when `fd` is -1. True when `fd` is ready (or the wait failed: the
// call that follows reports it), false when `timeout` has passed.
bool wait_with_wake(int fd, short events, const std::function<void()>& on_interrupt,
                    std::optional<std::chrono::milliseconds> timeout,
                    const std::function<bool()>& ready = {});

#endif

}  // namespace velmora::platform::wake
