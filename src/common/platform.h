#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The few file and text conventions whose spelling differs between POSIX and
// Windows. platform_posix.cpp and platform_windows.cpp each define all of them,
// so the rest of the library has no platform conditionals.
namespace velmora::common {

// std::fopen for a path of any spelling (wide on Windows) with a std::fopen
// mode ("rb", "wbx", ...). Returns null with errno set on failure.
std::FILE* open_native_file(const std::filesystem::path& path, const char* mode);

// Moves to `offset` from `origin` (SEEK_SET, SEEK_END) with 64-bit offsets.
// Returns false with errno set on failure.
bool seek_native_file(std::FILE* file, std::int64_t offset, int origin);

// The 64-bit position in `file`, or -1 with errno set on failure.
std::int64_t tell_native_file(std::FILE* file);

// The UTF-8 text of a path (the bytes as they are on POSIX).
std::string native_path_text(const std::filesystem::path& path);

// What Python says of a text holding a NUL where the system wants a name or
// an argument: "embedded null byte" on POSIX, "embedded null character" on
// Windows, where the text is converted to wide characters first.
const char* embedded_null_message();

// The label OSError puts before the error number: "[Errno " or, for a
// Windows error code, "[WinError ".
const char* os_error_label(const std::error_code& error);

// The POSIX error number Python's OSError carries for `error`, which selects
// its subclass (ENOENT: FileNotFoundError), or 0 when there is none. Windows
// codes are mapped here, not by the C++ library, whose mapping differs
// between toolchains.
int posix_error_number(const std::error_code& error);

// The system's text for `error` as Python shows it (on Windows without the
// period and line break FormatMessage ends with).
std::string os_error_message(const std::error_code& error);

// Renames `from` over `to` in one step, replacing an existing `to`: rename(2),
// or MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows. Returns the
// system's error, or none.
std::error_code replace_native_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Writes the UTF-8 `text` to `stream` (stdout or stderr), bytes as they are:
// a pipe or file receives UTF-8, which is what the product decodes from the
// runner's pipes. A Windows console gets the same characters as UTF-16
// (WriteConsoleW), since it would show bytes in its own code page.
void write_console_text(std::FILE* stream, std::string_view text);

// The line separator of text-mode files: "\r\n" on Windows.
std::string_view platform_newline();

// read(2) and write(2) on a descriptor (_read and _write on Windows): the
// number of bytes moved, or -1 with errno set.
long read_descriptor(int fd, char* data, std::size_t size);
long write_descriptor(int fd, const char* data, std::size_t size);

// dup(2) of `fd`, or -1 with errno set. On Windows the copy is in binary mode,
// so that it writes bytes as they are, with no "\r" added before a "\n".
int duplicate_descriptor(int fd);

// dup2(2): `fd` onto `target`; -1 with errno set on failure.
int duplicate_descriptor_onto(int fd, int target);

// Whether two absolute paths, links resolved, name one place by the file
// system's rules for names: byte for byte on POSIX; on Windows ignoring letter
// case (as NTFS does, by the system's upper-case table) and the trailing dots
// and spaces Win32 drops from every name ("out.wav." is "out.wav").
bool same_native_place(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates the one directory `path` (mkdir(2) with mode 0777, CreateDirectoryW
// on Windows, as os.mkdir). Returns the system's error, or none.
std::error_code make_native_directory(const std::filesystem::path& path);

// Whether a directory is at `path`, links followed (Python's Path.is_dir()).
// On POSIX an entry that cannot be looked at for another reason than its
// absence throws OSError naming the path, as Python's stat does; Windows looks
// in the folder's listing then, and what it cannot see is no directory.
bool native_is_directory(const std::filesystem::path& path);

// Python's Path.resolve() (not strict) where the system resolves paths itself:
// on Windows the final path of the opened file or folder (its on-disk spelling,
// long names for 8.3 names, links and junctions followed) without the "\\?\"
// the system puts before it, the part that does not exist appended as given;
// the text in normal form. Throws OSError naming the path for a failure
// Python's resolve does not pass over. Nothing on POSIX, where the caller
// resolves the links itself.
std::optional<std::string> resolve_native_path(std::string_view text);

}  // namespace velmora::common
