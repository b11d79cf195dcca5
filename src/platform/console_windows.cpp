// The console on Windows: UTF-16 for a console window, bytes as they are for
// a pipe or file, "\r\n" lines in text files.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <optional>
#include <string>

#include "src/platform/console.h"
#include "src/platform/wide_text_windows.h"

namespace velmora::platform {

void write_console_text(std::FILE* stream, std::string_view text) {
  std::fflush(stream);
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // Text that is not UTF-8 (the bytes of a name, say) is written as bytes
    // below.
    if (const std::optional<std::wstring> wide = to_wide(text)) {
      DWORD written = 0;
      if (WriteConsoleW(handle, wide->data(), static_cast<DWORD>(wide->size()), &written,
                        nullptr)) {
        return;
      }
    }
  }
  // Straight to the handle: the C runtime's text mode would turn "\n" into
  // "\r\n", and the lines on the pipe are the same bytes as on POSIX.
  for (std::size_t done = 0; done < text.size();) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(handle, text.data() + done, size, &written, nullptr) || written == 0) return;
    done += written;
  }
}

std::string_view platform_newline() { return "\r\n"; }

}  // namespace velmora::platform
