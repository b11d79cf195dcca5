#include "src/common/files.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "src/common/errors.h"
#include "src/common/json_value.h"
#include "src/common/path_flavour.h"
#include "src/common/python_values.h"
#include "src/platform/error_text.h"
#include "src/platform/native_files.h"
#include "src/platform/folders.h"
#include "src/platform/signals.h"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t COPY_BUFFER_SIZE = 1 << 20;

// Python's repr of a file name. A name that is not UTF-8 shows each
// undecodable byte as the lone surrogate Python's file system decoding gives it.
std::string quoted_name(std::string_view name) { return python_repr(Json(std::string(name))); }

constexpr std::string_view TEMP_PREFIX = ".copy-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";

// The id of the process that made the temporary file named `name`
// (".copy-<pid>-<number>.tmp"), or nothing for any other name.
std::optional<unsigned long> temp_file_owner(std::string_view name) {
  if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return std::nullopt;
  name.remove_prefix(TEMP_PREFIX.size());
  name.remove_suffix(TEMP_SUFFIX.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view number = name.substr(dash + 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long pid = 0;
  const char* end = name.data() + dash;
  const auto [stop, error] = std::from_chars(name.data(), end, pid);
  if (error != std::errc() || stop != end) return std::nullopt;
  return pid;
}

// Removes the temporary files in `folder` whose writers were killed before
// they could remove them, so that they do not pile up beside the reports.
void remove_abandoned_temporaries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& path = entries->path();
    if (const std::optional<unsigned long> owner = temp_file_owner(path_text(path.filename()))) {
      platform::remove_abandoned_temporary(path, *owner);
    }
  }
}

// Deletes `path`, which its writer may have made read-only (Windows will not
// delete such a file).
void remove_temporary(const fs::path& path) {
  std::error_code error;
  if (fs::remove(path, error) || !fs::exists(path, error)) return;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
  fs::remove(path, error);
}

// A file that is being written beside its final name; removed again unless
// it was renamed over the target. Its name carries this process's id, and it
// is claimed while it exists, so that a later writer can tell one left by a
// killed writer and remove it.
class TempFile {
 public:
  TempFile(const fs::path& target, std::string_view dst_text) : target_(target) {
    remove_abandoned_temporaries(target.parent_path());
    std::random_device seed;
    std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
    const std::string owner = std::to_string(platform::current_process_id());
    for (int attempt = 0;; ++attempt) {
      // Not derived from the target's name, which may already be as long as
      // the file system allows.
      path_ =
          target.parent_path() / (std::string(TEMP_PREFIX) + owner + "-" +
                                  std::to_string(random() % 1000000007) + std::string(TEMP_SUFFIX));
      file_.reset(open_raw(path_));
      if (file_) {
        if (const std::optional<int> claim = platform::claim_temporary(file_.get(), path_)) {
          claim_ = *claim;
          break;
        }
        // Swept away by another writer between its creation and the claim.
        file_.reset();
        errno = EEXIST;
      }
      if (errno != EEXIST || attempt == 100) break;
    }
    // A failure here is the destination's failure (e.g. its folder is missing).
    if (!file_) throw_os_error(last_errno(), dst_text);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (file_) file_.reset();
    if (!committed_) remove_temporary(path_);
    platform::release_temporary(claim_);
  }

  std::FILE* get() const { return file_.get(); }
  const fs::path& path() const { return path_; }

  // Closes the stream, leaving the file (still claimed) for another writer
  // that opens it by its path, such as a child process.
  void close_stream(std::string_view dst_text) {
    if (std::fclose(file_.release()) != 0) throw_os_error(last_errno(), dst_text);
  }

  // Closes the file and renames it over the target.
  void commit(std::string_view dst_text) {
    if (file_) close_stream(dst_text);
    if (const std::error_code error = platform::replace_native_file(path_, target_)) {
      throw_os_error(error, dst_text);
    }
    committed_ = true;
  }

 private:
  static std::FILE* open_raw(const fs::path& path) {
    return platform::open_native_file(path, "wbx");
  }

  fs::path target_;
  fs::path path_;
  FileHandle file_;
  int claim_ = -1;
  bool committed_ = false;
};

// Reading a FIFO would block until some writer turns up.
void reject_named_pipe(const fs::path& path) {
  std::error_code ignored;
  if (fs::status(path, ignored).type() == fs::file_type::fifo) {
    throw SpecialFileError("`" + path_text(path) + "` is a named pipe");
  }
}

// Where the data finally goes: symbolic links at `dst` are followed as
// opening it for writing would, also to a file that does not exist yet; a
// chain too long (a loop) is open()'s error.
fs::path write_target(const fs::path& dst, std::string_view dst_text) {
  constexpr int MAX_LINKS = 40;  // Linux's limit
  fs::path target = dst;
  std::error_code error;
  for (int followed = 0; fs::is_symlink(target, error); ++followed) {
    if (followed == MAX_LINKS) {
      throw_os_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), dst_text);
    }
    const fs::path link = fs::read_symlink(target, error);
    if (error) throw_os_error(error, dst_text);
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

void copy_stream(std::FILE* in, std::string_view src_text, std::FILE* out,
                 std::string_view dst_text) {
  std::vector<char> buffer(COPY_BUFFER_SIZE);
  for (;;) {
    const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), in);
    if (count > 0 && std::fwrite(buffer.data(), 1, count, out) != count) {
      throw_os_error(last_errno(), dst_text);
    }
    if (count < buffer.size()) {
      if (std::ferror(in)) throw_os_error(last_errno(), src_text);
      return;
    }
  }
}

// Python's Path(dir).mkdir(parents=True, exist_ok=True), so that a failure
// names the same directory with the same error: the directory itself first,
// its parent only when the system says a folder on the way is missing, never
// the anchor (a drive, "\\?\C:\", a share), which no one can create.
void make_directory(const std::string& dir, bool parents) {
  const fs::path path = path_from_text(dir);
  const std::error_code error = platform::make_native_directory(path);
  if (!error) return;
  if (platform::posix_error_number(error) == ENOENT) {
    const std::string parent = parent_path(dir);
    if (!parents || parent == dir) throw_os_error(error, dir);
    make_directory(parent, true);
    make_directory(dir, false);
    return;
  }
  // Not only "exists": the system may put another error (no permission, a
  // read-only disk) before that one.
  std::error_code looking;
  const bool is_directory = platform::native_is_directory(path, looking);
  if (looking) throw_os_error(looking, path_text(path));
  if (!is_directory) throw_os_error(error, dir);
}

}  // namespace

std::string path_text(const fs::path& path) { return platform::native_path_text(path); }

void reject_embedded_null(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw ValueError(platform::embedded_null_message());
}

fs::path path_from_text(std::string_view text) {
  // The system would read the name only up to a NUL, and so use another file.
  reject_embedded_null(text);
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string os_error_text(const std::error_code& error, std::string_view filename) {
  return platform::os_error_label(error) + std::to_string(error.value()) + "] " +
         platform::os_error_message(error) + ": " + quoted_name(filename);
}

void throw_os_error(const std::error_code& error, std::string_view filename) {
  const int number = platform::posix_error_number(error);
  std::string text = os_error_text(error, filename);
  // A system code is FileNotFoundError only where Python maps it to ENOENT:
  // the C++ library maps more Windows codes there (ERROR_INVALID_NAME).
  const bool system_code = error.category() == std::system_category();
  if (number == ENOENT || (!system_code && error == std::errc::no_such_file_or_directory)) {
    throw FileNotFoundError(std::move(text), number, platform::os_error_message(error),
                            std::string(filename));
  }
  throw OSError(std::move(text), number, platform::os_error_message(error), std::string(filename));
}

std::error_code last_errno() { return platform::last_errno(); }

FileHandle open_file(const fs::path& path, const char* mode) {
  errno = 0;
  FileHandle file(platform::open_native_file(path, mode));
  if (!file) throw_os_error(last_errno(), path_text(path));
  return file;
}

void reject_same_file(const fs::path& src, const fs::path& dst) {
  std::error_code ignored;
  if (fs::equivalent(src, dst, ignored)) {
    throw SameFileError(quoted_name(path_text(src)) + " and " + quoted_name(path_text(dst)) +
                        " are the same file");
  }
}

namespace {

// A device node, FIFO or socket: renaming a regular file over it would take
// its place (as root, /dev/null itself), where opening it writes into it.
bool is_special_file(const fs::path& target) {
  std::error_code ignored;
  const fs::file_type type = fs::status(target, ignored).type();
  return type == fs::file_type::character || type == fs::file_type::block ||
         type == fs::file_type::fifo || type == fs::file_type::socket;
}

bool lacks_permission(int number) { return number == EACCES || number == EPERM; }

// A regular file at `target` that this process may not open for writing (a
// report the user made read-only) is refused as opening it would refuse it,
// rather than replaced by the rename, which only asks the folder.
void reject_read_only(const fs::path& target, std::string_view dst_text) {
  std::error_code ignored;
  if (!fs::is_regular_file(target, ignored)) return;
  if (const std::error_code error = platform::write_access_error(target))
    throw_os_error(error, dst_text);
}

// Writes into the existing file as opening it for writing would. A FIFO
// blocks here until a reader opens it, as Python's open does.
void write_in_place(const fs::path& target, std::string_view dst_text,
                    const std::function<void(std::FILE*, std::string_view dst_text)>& fill) {
  // A signal while waiting for a FIFO's reader runs the interrupt check,
  // as Python runs its handlers before it retries an interrupted open.
  FileHandle file(platform::open_native_file_interruptibly(target, "wb"));
  if (!file) throw_os_error(last_errno(), dst_text);
  fill(file.get(), dst_text);
  if (std::fclose(file.release()) != 0) throw_os_error(last_errno(), dst_text);
}

// Replaces the file `dst` names (through a link at it, as opening it would)
// with a new temporary file beside it that `into_temporary` fills, renamed over
// it, which keeps its permissions if it existed. Where no temporary may stand
// in for it (a device or FIFO, or a folder we may not write holding a file we
// may), `in_place(target)` writes the file itself.
void replace_file(const fs::path& dst, std::string_view dst_text,
                  const std::function<void(const fs::path& target)>& in_place,
                  const std::function<void(TempFile& temp)>& into_temporary) {
  const fs::path target = write_target(dst, dst_text);
  std::error_code ignored;
  if (fs::is_directory(target, ignored)) {
    throw_os_error(std::make_error_code(std::errc::is_a_directory), dst_text);
  }
  if (is_special_file(target)) {
    in_place(target);
    return;
  }
  reject_read_only(target, dst_text);
  std::optional<TempFile> temp;
  try {
    temp.emplace(target, dst_text);
  } catch (const OSError& error) {
    if (!lacks_permission(error.errno_value()) || !fs::is_regular_file(target, ignored)) throw;
    // The one case where a failure midway leaves the file half-written.
    in_place(target);
    return;
  }
  into_temporary(*temp);
  const fs::file_status old_status = fs::status(target, ignored);
  if (fs::exists(old_status)) fs::permissions(temp->path(), old_status.permissions(), ignored);
  temp->commit(dst_text);
}

void replace_contents(const fs::path& dst,
                      const std::function<void(std::FILE*, std::string_view dst_text)>& fill) {
  const std::string dst_text = path_text(dst);
  replace_file(
      dst, dst_text, [&](const fs::path& target) { write_in_place(target, dst_text, fill); },
      [&](TempFile& temp) { fill(temp.get(), dst_text); });
}

}  // namespace

std::string read_file_bytes(const fs::path& path) {
  // A FIFO's open and reads wait for its writer: a wait that a signal wakes.
  std::error_code ignored;
  if (fs::status(path, ignored).type() == fs::file_type::fifo) {
    std::error_code error;
    std::string bytes = platform::read_named_pipe(path, error);
    if (error) throw_os_error(error, path_text(path));
    return bytes;
  }
  const FileHandle file = open_file(path, "rb");
  std::string bytes;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
  // Reading a directory opens fine on POSIX and fails here with EISDIR.
  if (std::ferror(file.get())) {
    throw_os_error(last_errno(), path_text(path));
  }
  return bytes;
}

void copy_file_contents(const fs::path& src, const fs::path& dst) {
  reject_same_file(src, dst);
  reject_named_pipe(src);
  reject_named_pipe(dst);
  const std::string src_text = path_text(src);
  const FileHandle in = open_file(src, "rb");
  replace_contents(dst, [&](std::FILE* out, std::string_view dst_text) {
    copy_stream(in.get(), src_text, out, dst_text);
  });
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  replace_contents(path, [&](std::FILE* out, std::string_view text) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
      throw_os_error(last_errno(), text);
    }
  });
}

void replace_through_temporary(const fs::path& path,
                               const std::function<void(const fs::path& file)>& fill) {
  const std::string text = path_text(path);
  // In place the writer is given `path` itself, so that it opens the file as
  // it would have without a temporary.
  replace_file(
      path, text, [&](const fs::path&) { fill(path); },
      [&](TempFile& temp) {
        temp.close_stream(text);
        fill(temp.path());
      });
}

void check_replaceable(const fs::path& path) {
  const std::string text = path_text(path);
  const fs::path target = write_target(path, text);
  std::error_code ignored;
  const fs::file_type type = fs::status(target, ignored).type();
  // A folder or device at the path is the write's own error or success.
  if (type == fs::file_type::directory || is_special_file(target)) return;
  reject_read_only(target, text);
  try {
    const TempFile probe(target, text);
  } catch (const OSError& error) {
    if (!lacks_permission(error.errno_value())) return;
    if (type != fs::file_type::regular) throw;
    // Appending changes nothing, and tells whether the in-place write will do.
    errno = 0;
    if (!FileHandle(platform::open_native_file(target, "ab"))) throw_os_error(last_errno(), text);
  }
}

void create_directories(const fs::path& dir) {
  make_directory(normalize_path(path_text(dir)), true);
}

}  // namespace velmora::common
