#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The few file and text conventions whose spelling differs between POSIX and
// Windows. platform_posix.cpp and platform_windows.cpp each define all of them,
// so the rest of the library has no platform conditionals.
namespace velmora::common {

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

// dup(2) of `fd`, or -1 with errno set. The copy is this process's own: a
// child process does not inherit it (close-on-exec on POSIX), so a child left
// running cannot keep the stream it writes to open. On Windows the copy is in
// binary mode, so that it writes bytes as they are, with no "\r" added before
// a "\n".
int duplicate_descriptor(int fd);

// Makes `fd` move bytes as they are: on Windows the C runtime's text mode
// would end the input at a byte 0x1A (Ctrl+Z) and drop each "\r" before a
// "\n". Nothing to do on POSIX.
void use_binary_mode(int fd);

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

// Waits that a signal wakes. Every blocking wait of the library waits on the
// thing it needs and on one process-wide wake-up together. The handler of
// SIGINT and SIGTERM (on Windows also SIGBREAK) that the host installed (a
// Python interpreter's) is chained behind one that runs it and then wakes
// every wait, in whatever thread the signal arrives; a signal with the
// default or ignore action is left alone and wakes nothing. A wait re-chains
// when the host has installed a handler since. Our handler does not restart
// interrupted calls, so a blocked open(2) or read(2) ends with EINTR too.
//
// `on_interrupt` (the host's interrupt check: it acts on a signal that
// arrived, typically by throwing) runs before the wait blocks and again after
// each wake-up; an exception from it ends the wait. A signal that arrives
// between that check and the block leaves the wake-up set, so the wait
// returns at once. One wake-up is shared: two threads waiting at once may
// take each other's wake-up, which the next check of the signalled thread
// still sees.
enum class WaitFor { reading, writing };

// Blocks until `fd` can be read (end of input and errors count) or written,
// or until `timeout` has passed; returns false then. On Windows, where a
// descriptor cannot be waited on, only runs `on_interrupt` and returns true:
// the blocking call that follows is not woken.
bool wait_for_descriptor(int fd, WaitFor what, const std::function<void()>& on_interrupt,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Blocks until the child process `process` (a pid; on Windows a process
// HANDLE) has ended, without reaping it, or until `timeout` has passed;
// returns false then.
bool wait_for_process(std::intptr_t process, const std::function<void()>& on_interrupt,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Wakes every wait above from any thread, as a signal does, without a
// signal: a thread that has work for the waiting one (a serve session's
// reader thread with a new line or a cancel) calls it after it has made the
// work visible. Never blocks; touches nothing but the wake-up itself.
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
// interrupt check (which may throw) and the open is tried again.
std::FILE* open_native_file_interruptibly(const std::filesystem::path& path, const char* mode);

// The whole content of the FIFO at `path` up to its end of input, read in a
// wait that a signal wakes (the interrupt check runs then). Throws OSError
// naming `path_text` when it cannot be opened or read.
std::string read_named_pipe(const std::filesystem::path& path, std::string_view path_text);

}  // namespace velmora::common
