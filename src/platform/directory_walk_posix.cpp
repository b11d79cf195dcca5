// Walks of folder trees on POSIX systems, through folder descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/directory_walk.h"
#include "src/platform/error_text.h"
#include "src/platform/native_files.h"

namespace velmora::platform {
namespace {

// A folder that opened but could not be listed: ends the walk.
struct Failure {
  std::error_code error;
  std::string path;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// Walks the tree through directory descriptors: each subdirectory is opened
// relative to its parent (no path lookup from the root for each of the
// thousands of directories), and the entry types the listing gives spare a
// stat per entry. One walk per thread; each keeps its own findings.
class TreeWalk {
 public:
  TreeWalk(std::string root, const std::function<bool(std::string_view)>& wanted)
      : wanted_(wanted), path_(std::move(root)) {}

  std::unordered_set<std::string>& directories() { return directories_; }

  // Lists the directory open as `fd` (left open): marks it when an entry
  // matches and returns the names of its subdirectories (not links to them).
  std::vector<std::string> list(int fd) {
    std::vector<std::string> subdirectories;
    bool marked = false;
    for_each_entry(fd, [&](std::string_view name, unsigned char type) {
      if (!marked && wanted_(name)) {
        directories_.insert(path_);
        marked = true;
      }
      bool is_directory = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        const std::string child(name);
        struct stat info {};
        is_directory =
            fstatat(fd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      if (is_directory) subdirectories.emplace_back(name);
    });
    return subdirectories;
  }

  // Walks the subdirectory `name` of the directory open as `parent_fd`, whose
  // path is the walk's current path. A directory that may not be read is
  // skipped silently, as os.walk skips it: one the system refuses to open,
  // and one whose whole path is past the system's limit, which Python could
  // not open by that path either.
  void descend(int parent_fd, const std::string& name) {
    const std::size_t length = path_.size();
    path_ += '/';
    path_ += name;
    if (path_.size() >= PATH_MAX) {
      path_.resize(length);
      return;
    }
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat(parent_fd, name.c_str(), flags);
    // Very deep trees run out of descriptors: open by path instead.
    if (fd < 0 && errno == EMFILE) fd = open(path_.c_str(), flags);
    if (fd >= 0) {
      const Descriptor open_dir{fd};
      for (const std::string& child : list(fd)) descend(fd, child);
    }
    path_.resize(length);
  }

  struct Descriptor {
    int fd;
    ~Descriptor() { close(fd); }
  };

 private:
  // Calls `visit(name, d_type)` for every entry but "." and "..".
  template <class Visit>
  void for_each_entry(int fd, Visit&& visit) {
#ifdef __linux__
    // getdents64 straight into one reused buffer: no fdopendir, whose
    // fcntl and fstat calls would add a third to the walk's system time.
    for (;;) {
      const long got = syscall(SYS_getdents64, fd, buffer_.data(), buffer_.size());
      if (got < 0) fail();
      if (got == 0) return;
      for (long offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer_.data() + offset);
        offset += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") visit(name, entry->d_type);
      }
    }
#else
    const int copy = dup(fd);
    if (copy < 0) fail();
    const std::unique_ptr<DIR, DirCloser> listing(fdopendir(copy));
    if (!listing) {
      close(copy);
      fail();
    }
    errno = 0;
    while (const dirent* entry = readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") visit(name, entry->d_type);
    }
    if (errno != 0) fail();
#endif
  }

#ifdef __linux__
  struct LinuxDirent {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
#endif

  // Throws the walk's failure for the folder being listed.
  [[noreturn]] void fail() { throw Failure{last_errno(), path_}; }

  const std::function<bool(std::string_view)>& wanted_;
  std::string path_;
  std::unordered_set<std::string> directories_;
};

// The top-level folders of the root (one per installed package, in a
// site-packages) are shared out among a few threads: the walk is almost all
// system calls, which run side by side on the cores that are free.
void walk_in_threads(const std::string& root, const std::function<bool(std::string_view)>& wanted,
                     std::unordered_set<std::string>& directories) {
  // A root that cannot be read as a folder (a file, no permission, a path
  // past the limit) holds nothing the walk may find.
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const TreeWalk::Descriptor root_dir{fd};
  TreeWalk top(root, wanted);
  const std::vector<std::string> packages = top.list(fd);
  directories.merge(top.directories());

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::atomic<std::size_t> next{0};
  std::mutex merging;
  std::exception_ptr failure;
  auto work = [&] {
    TreeWalk walk(root, wanted);
    try {
      for (std::size_t i = next++; i < packages.size(); i = next++) walk.descend(fd, packages[i]);
    } catch (...) {
      next = packages.size();
      const std::lock_guard lock(merging);
      if (!failure) failure = std::current_exception();
    }
    const std::lock_guard lock(merging);
    directories.merge(walk.directories());
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads && i < packages.size(); ++i) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::unordered_set<std::string> find_directories_holding(
    const std::filesystem::path& root, const std::function<bool(std::string_view)>& wanted,
    DirectoryWalkFailure& failure) {
  failure = {};
  std::unordered_set<std::string> directories;
  try {
    walk_in_threads(native_path_text(root), wanted, directories);
  } catch (const Failure& walk_failure) {
    failure = {walk_failure.error, walk_failure.path};
  }
  return directories;
}

}  // namespace velmora::platform
