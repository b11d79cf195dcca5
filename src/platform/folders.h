#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

// Folders and the resolution of paths: what the system does for them, where
// POSIX and Windows differ. Python's rules on top of these are in
// src/common/path_resolve.h.
namespace velmora::platform {

// Creates the one directory `path` (mkdir(2) with mode 0777, CreateDirectoryW
// on Windows, as os.mkdir). Returns the system's error, or none.
std::error_code make_native_directory(const std::filesystem::path& path);

// Whether a directory is at `path`, links followed (Python's Path.is_dir()).
// On POSIX an entry that cannot be looked at for another reason than its
// absence sets `error` (Python's stat raises then); Windows looks in the
// folder's listing then, and what it cannot see is no directory.
bool native_is_directory(const std::filesystem::path& path, std::error_code& error);

// Whether the system resolves paths itself (Windows: the final path of an
// opened file), rather than the caller following links name by name (POSIX).
bool system_resolves_paths();

// POSIX: the target of the symbolic link at `path`, or nothing when `path` is
// no link or cannot be looked at; `error` is set when the link cannot be
// read. Nothing on Windows.
std::optional<std::string> link_target(const std::string& path, std::error_code& error);

// The current folder (os.getcwd()); empty with `error` set on failure (the
// folder was removed).
std::string current_directory(std::error_code& error);

// Whether looking at `path` fails because of a loop of links (ELOOP).
bool ends_in_link_loop(const std::string& path);

// Windows: Python's os._getfinalpathname: the path the system gives the opened
// file or folder, always after "\\?\". POSIX: ENOTSUP.
std::string final_path_name(const std::string& text, std::error_code& error);

// Windows: the absolute form of `text` as Win32 makes it (GetFullPathNameW):
// against the current folder (of the drive, for "C:name"), "." and ".." taken
// away by their names. POSIX: ENOTSUP.
std::string full_path_name(const std::string& text, std::error_code& error);

// Whether `error` from final_path_name is one at which Python's non-strict
// resolve stops asking the system and keeps the rest of the path as given
// (ntpath's allowed_winerror).
bool ends_resolution(const std::error_code& error);

}  // namespace velmora::platform
