// Descriptors on Windows. A pipe cannot be polled there, and a blocked
// ReadFile or WriteFile on one is not woken by a signal, so the waits hand
// the transfer to a helper thread and wait for its end and the wake-up
// together; the thread goes on with a transfer that a wake-up interrupted,
// and the next call takes its result.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/descriptors.h"
#include "src/platform/wake.h"

namespace velmora::platform {
namespace {

// The most a helper reads or writes at once.
constexpr DWORD TRANSFER_SIZE = 1 << 16;

// One descriptor's reads or writes through a helper thread. The helper owns
// `data` while `busy`; everything else is under `lock`.
struct Transfer {
  HANDLE handle = nullptr;
  bool reading = false;
  HANDLE request = nullptr;  // auto-reset: the helper starts a transfer
  HANDLE done = nullptr;     // manual-reset: set while no transfer is in flight
  std::mutex lock;
  bool busy = false;      // handed to the helper and not finished
  bool finished = false;  // finished, its result not yet taken
  std::vector<char> data;
  std::size_t taken = 0;  // bytes of a finished read already returned
  DWORD moved = 0;
  DWORD error = 0;
};

void run_transfers(Transfer* transfer) {
  for (;;) {
    WaitForSingleObject(transfer->request, INFINITE);
    DWORD moved = 0;
    BOOL ok = FALSE;
    if (transfer->reading) {
      transfer->data.resize(TRANSFER_SIZE);
      ok = ReadFile(transfer->handle, transfer->data.data(), TRANSFER_SIZE, &moved, nullptr);
    } else {
      ok = WriteFile(transfer->handle, transfer->data.data(),
                     static_cast<DWORD>(transfer->data.size()), &moved, nullptr);
    }
    const DWORD error = ok ? 0 : GetLastError();
    {
      const std::lock_guard<std::mutex> hold(transfer->lock);
      transfer->moved = moved;
      transfer->error = error;
      transfer->taken = 0;
      transfer->busy = false;
      transfer->finished = true;
    }
    SetEvent(transfer->done);
  }
}

// Whether the helper is needed for `handle`: a pipe (either way) or a
// console being read. Disk files and the NUL device never block for long.
bool needs_helper(HANDLE handle, bool reading) {
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_PIPE) return true;
  DWORD mode = 0;
  return reading && type == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

std::mutex registry_lock;

// The transfers by descriptor and direction. One whose descriptor now names
// another handle is left to its thread and replaced. They live as long as
// the process: a helper may stay blocked in a transfer nobody waits for any
// more.
std::map<std::pair<int, bool>, Transfer*>& transfers_by_descriptor() {
  static std::map<std::pair<int, bool>, Transfer*> transfers;
  return transfers;
}

Transfer* transfer_for(int fd, bool reading, bool create) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
  auto& transfers = transfers_by_descriptor();
  const std::lock_guard<std::mutex> hold(registry_lock);
  const auto found = transfers.find({fd, reading});
  if (found != transfers.end() && found->second->handle == handle) return found->second;
  if (!create || !needs_helper(handle, reading)) return nullptr;
  auto* transfer = new Transfer;
  transfer->handle = handle;
  transfer->reading = reading;
  transfer->request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  transfer->done = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (transfer->request == nullptr || transfer->done == nullptr) return nullptr;
  std::thread(run_transfers, transfer).detach();
  transfers[{fd, reading}] = transfer;
  return transfer;
}

// Hands the next transfer to the helper; `transfer.lock` held.
void start(Transfer& transfer) {
  transfer.busy = true;
  transfer.finished = false;
  ResetEvent(transfer.done);
  SetEvent(transfer.request);
}

// The C runtime's errno for a failed transfer; a reader gone is EPIPE.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

// What a finished read gives `data`; `transfer.lock` held.
long take_read(Transfer& transfer, char* data, std::size_t size) {
  // The writer's end closed, or nothing more to read: the end of input.
  if (transfer.error == ERROR_BROKEN_PIPE || transfer.error == ERROR_HANDLE_EOF ||
      (transfer.error == 0 && transfer.moved == 0)) {
    transfer.finished = false;
    return 0;
  }
  if (transfer.error != 0) {
    transfer.finished = false;
    errno = errno_of(transfer.error);
    return -1;
  }
  const std::size_t count = std::min<std::size_t>(size, transfer.moved - transfer.taken);
  std::copy_n(transfer.data.data() + transfer.taken, count, data);
  transfer.taken += count;
  if (transfer.taken == transfer.moved) transfer.finished = false;
  return static_cast<long>(count);
}

// What a finished write moved; `transfer.lock` held.
long take_write(Transfer& transfer) {
  transfer.finished = false;
  if (transfer.error != 0) {
    errno = errno_of(transfer.error);
    return -1;
  }
  return static_cast<long>(transfer.moved);
}

}  // namespace

long read_descriptor(int fd, char* data, std::size_t size) {
  Transfer* transfer = transfer_for(fd, true, false);
  if (transfer == nullptr) {
    return _read(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  }
  std::unique_lock<std::mutex> hold(transfer->lock);
  // Once the helper reads a descriptor, every read goes through it, in order.
  if (!transfer->busy && !transfer->finished) start(*transfer);
  while (transfer->busy) {
    hold.unlock();
    WaitForSingleObject(transfer->done, INFINITE);
    hold.lock();
  }
  return take_read(*transfer, data, size);
}

long write_descriptor(int fd, const char* data, std::size_t size) {
  Transfer* transfer = transfer_for(fd, false, true);
  if (transfer == nullptr) {
    return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  }
  {
    const std::lock_guard<std::mutex> hold(transfer->lock);
    if (transfer->busy) {
      errno = EAGAIN;
      return -1;
    }
    // The write a wake-up interrupted, finished since: the caller calls again
    // with the same bytes after EINTR.
    if (transfer->finished) return take_write(*transfer);
    transfer->data.assign(data, data + std::min<std::size_t>(size, TRANSFER_SIZE));
    start(*transfer);
  }
  const HANDLE handles[2] = {transfer->done, static_cast<HANDLE>(wake::arm())};
  if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
    // The wake-up stays set: the caller's next wait runs its check.
    errno = EINTR;
    return -1;
  }
  const std::lock_guard<std::mutex> hold(transfer->lock);
  return take_write(*transfer);
}

int close_descriptor(int fd) {
  {
    const std::lock_guard<std::mutex> hold(registry_lock);
    transfers_by_descriptor().erase({fd, true});
    transfers_by_descriptor().erase({fd, false});
  }
  return _close(fd);
}

int duplicate_descriptor(int fd) {
  const int copy = _dup(fd);
  if (copy >= 0) _setmode(copy, _O_BINARY);
  return copy;
}

int duplicate_descriptor_onto(int fd, int target) { return _dup2(fd, target); }

void use_binary_mode(int fd) { _setmode(fd, _O_BINARY); }

bool wait_for_descriptor(int fd, WaitFor what, const std::function<void()>& on_interrupt,
                         std::optional<std::chrono::milliseconds> timeout) {
  const bool reading = what == WaitFor::reading;
  Transfer* transfer = transfer_for(fd, reading, true);
  if (transfer == nullptr) {
    if (on_interrupt) on_interrupt();
    return true;
  }
  if (reading) {
    const std::lock_guard<std::mutex> hold(transfer->lock);
    if (!transfer->busy && !transfer->finished) start(*transfer);
  }
  // `done` is set while nothing is in flight: a write waits only for the
  // one before it.
  return wake::wait_with_wake(transfer->done, on_interrupt, timeout);
}

}  // namespace velmora::platform
