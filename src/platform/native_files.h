#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

// Files whose handling differs between POSIX and Windows: opening them with
// any path spelling, their identity, replacing one in a step and the
// temporary files a replacement is written to.
namespace velmora::platform {

// std::fopen for a path of any spelling (wide on Windows) with a std::fopen
// mode ("rb", "wbx", ...). Returns null with errno set on failure. Child
// processes do not inherit the file.
std::FILE* open_native_file(const std::filesystem::path& path, const char* mode);

// Moves to `offset` from `origin` (SEEK_SET, SEEK_END) with 64-bit offsets.
// Returns false with errno set on failure.
bool seek_native_file(std::FILE* file, std::int64_t offset, int origin);

// The 64-bit position in `file`, or -1 with errno set on failure.
std::int64_t tell_native_file(std::FILE* file);

// The UTF-8 text of a path (the bytes as they are on POSIX).
std::string native_path_text(const std::filesystem::path& path);

// Renames `from` over `to` in one step, replacing an existing `to`: rename(2),
// or MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows, where a target
// another program holds for a moment (a virus scanner, an indexer) is tried
// again a few times over about half a second. Returns the system's error, or
// none.
std::error_code replace_native_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Whether the existing file at `path` may be opened for writing by this
// process, as opening it would decide: on POSIX its permission bits for the
// effective user (root may write any), on Windows its read-only attribute.
// Returns EACCES (as Python's open reports it) when it may not, else none; a
// file that cannot be looked at is left to the write.
std::error_code write_access_error(const std::filesystem::path& path);

// This process's id, which the names of its temporary files carry.
unsigned long current_process_id();

// Marks the temporary `file` just created at `path` as in use by this writer
// until release_temporary(claim), so that remove_abandoned_temporary leaves it
// alone. POSIX: an advisory lock on a copy of its descriptor, which the system
// drops however the process ends. Windows: nothing to hold (an open file
// cannot be deleted there, and the name carries the process id); -1.
// Returns nothing when another writer removed the file before the claim; the
// caller then tries another name.
std::optional<int> claim_temporary(std::FILE* file, const std::filesystem::path& path);
void release_temporary(int claim);

// Removes the temporary file at `path` if the writer that made it (process
// `pid`, from its name) is gone, killed before it could remove it: POSIX asks
// the temporary's lock, Windows whether the process still runs. A live
// writer's file, or one whose state cannot be told, stays.
void remove_abandoned_temporary(const std::filesystem::path& path, unsigned long pid);

// Whether two absolute paths, links resolved, name one place by the file
// system's rules for names: byte for byte on POSIX; on Windows ignoring letter
// case (as NTFS does, by the system's upper-case table) and the trailing dots
// and spaces Win32 drops from every name ("out.wav." is "out.wav").
bool same_native_place(const std::filesystem::path& a, const std::filesystem::path& b);

// What tells one version of a file from another: the file's identity on its
// device (inode, or Windows file index) and its size and modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

// The identity of the entry at `path` (links followed), or nothing: with
// `error` clear when no entry is there (a missing entry or folder on the way,
// a link loop), else with the system's error.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path,
                                          std::error_code& error);

}  // namespace velmora::platform
