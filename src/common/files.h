#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::common {

// The UTF-8 text form of a path, as messages and child processes see it
// (path.string() on POSIX).
std::string path_text(const std::filesystem::path& path);

// Throws ValueError for a file name or program argument holding a NUL, which
// the system would read only up to the NUL: "embedded null byte" (Windows:
// "embedded null character"), as Python refuses such a text.
void reject_embedded_null(std::string_view text);

// The path whose text form is the UTF-8 `text` (the inverse of path_text).
// Throws ValueError as reject_embedded_null for text holding a NUL.
std::filesystem::path path_from_text(std::string_view text);

// The text Python's OSError prints for a failure on one file:
// "[Errno 2] No such file or directory: 'a.wav'" (the file name in Python's
// repr form; on Windows, "[WinError N] ..." for a Windows error code).
std::string os_error_text(const std::error_code& error, std::string_view filename);

// Throws FileNotFoundError for a missing file or directory, OSError for any
// other error, with the text of os_error_text.
[[noreturn]] void throw_os_error(const std::error_code& error, std::string_view filename);

// errno as an error code, read right after the C or POSIX call that failed.
std::error_code last_errno();

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` with a std::fopen mode ("rb", "wbx", ...); the handle closes the
// file. Throws FileNotFoundError or OSError naming the path.
FileHandle open_file(const std::filesystem::path& path, const char* mode);

// Throws OSError "'<src>' and '<dst>' are the same file" when both paths name
// one existing file: the same spelling, another spelling, a hard or symbolic link.
void reject_same_file(const std::filesystem::path& src, const std::filesystem::path& dst);

// Reads a whole file as bytes. Throws FileNotFoundError or OSError in the
// form Python prints them: "[Errno 2] No such file or directory: 'path'".
std::string read_file_bytes(const std::filesystem::path& path);

// Replaces the contents of `dst` with those of `src`, data only, as Python's
// shutil.copyfile. The data goes to a temporary file beside `dst` that is then
// renamed over it, so `dst` is never left half-written (see
// write_file_atomically for the temporary and a read-only `dst`). Source and destination
// being the same file (any spelling, hard or symbolic link) is an OSError
// "'<src>' and '<dst>' are the same file" with nothing changed; a missing
// source or destination directory is a FileNotFoundError naming that path.
// A device at `dst` is written into instead of replaced; a FIFO at either end
// is a SpecialFileError, as in Python.
void copy_file_contents(const std::filesystem::path& src, const std::filesystem::path& dst);

// Replaces the contents of the file `path` names with `bytes`, through a
// temporary file beside it that is renamed over it, so the file is never seen
// half-written and no temporary is left behind. A link at `path` is written
// through and an existing file keeps its permissions, as writing it in place
// would. A device node or FIFO at `path` (or where its link leads) is written
// into directly, as opening it would, never replaced by a regular file; so is
// a writable file in a folder where no temporary file may be created. An
// existing file this process may not write (read-only) is a PermissionError
// "[Errno 13] Permission denied", as opening it would be, and stays as it is.
// The temporary's name (".copy-<process id>-<number>.tmp") lets each write
// remove those that writers killed midway left in the folder, never one a
// live writer is still filling.
// Throws FileNotFoundError (missing directory) or OSError naming `path`.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Lets `fill(file)` write the file `path` names the way write_file_atomically
// writes it: `file` is a new empty temporary beside it (named and swept as
// there) that replaces it once `fill` returns, or is removed if `fill` throws,
// leaving `path` as it was. For a program that writes a file by its name. In
// the cases write_file_atomically writes into the file itself (a device or
// FIFO, a folder without room for a temporary), `file` is `path`. Throws as
// write_file_atomically before `fill` runs, and what `fill` throws.
void replace_through_temporary(const std::filesystem::path& path,
                               const std::function<void(const std::filesystem::path& file)>& fill);

// Throws the OSError that write_file_atomically(path, ...) would throw for lack
// of permission (a read-only file, or no temporary file can be made beside it
// and the file itself cannot be written in place), without changing anything; every other failure
// (a missing folder) is left to the write. Lets a job fail before its work.
void check_replaceable(const std::filesystem::path& path);

// Creates `dir` and its missing ancestors; an existing directory is fine.
// Throws FileNotFoundError or OSError naming the directory that failed, in
// normal form (a file in the way, no permission), with the system's error as
// Python shows it ("[WinError 3] ..." on Windows).
void create_directories(const std::filesystem::path& dir);

}  // namespace velmora::common
