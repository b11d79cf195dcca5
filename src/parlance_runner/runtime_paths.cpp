#include "src/parlance_runner/runtime_paths.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include <cerrno>
#include <climits>
#include <memory>
#endif

#include "src/common/file_status.h"
#include "src/common/files.h"
#include "src/common/path_resolve.h"
#include "src/common/unicode_lower.h"
#include "src/common/unicode_text.h"

namespace velmora::parlance_runner {
namespace {

namespace fs = std::filesystem;

bool is_extension_module_name(std::string_view name) {
  constexpr std::string_view suffix = ".pyd";
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
  });
}

#ifdef _WIN32

void collect_extension_directories(const fs::path& site_packages,
                                   std::unordered_set<std::string>& directories) {
  std::error_code error;
  // Links to directories are listed but not entered (the iterator's default).
  fs::recursive_directory_iterator walk(site_packages,
                                        fs::directory_options::skip_permission_denied, error);
  const fs::recursive_directory_iterator end;
  for (; !error && walk != end; walk.increment(error)) {
    const fs::path& path = walk->path();
    if (is_extension_module_name(common::path_text(path.filename()))) {
      directories.insert(common::path_text(path.parent_path()));
    }
  }
  if (error) common::throw_os_error(error, common::path_text(site_packages));
}

#else

struct DirCloser {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// Walks the tree through directory descriptors: each subdirectory is opened
// relative to its parent (no path lookup from the root for each of the
// thousands of directories), and the entry types the listing gives spare a
// stat per entry. One walk per thread; each keeps its own findings.
class ExtensionWalk {
 public:
  explicit ExtensionWalk(std::string root) : path_(std::move(root)) {}

  std::unordered_set<std::string>& directories() { return directories_; }

  // Lists the directory open as `fd` (left open): marks it when an entry
  // matches and returns the names of its subdirectories (not links to them).
  std::vector<std::string> list(int fd) {
    std::vector<std::string> subdirectories;
    bool marked = false;
    for_each_entry(fd, [&](std::string_view name, unsigned char type) {
      if (!marked && is_extension_module_name(name)) {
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
      if (got < 0) common::throw_os_error(common::last_errno(), path_);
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
    if (copy < 0) common::throw_os_error(common::last_errno(), path_);
    const std::unique_ptr<DIR, DirCloser> listing(fdopendir(copy));
    if (!listing) {
      close(copy);
      common::throw_os_error(common::last_errno(), path_);
    }
    errno = 0;
    while (const dirent* entry = readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") visit(name, entry->d_type);
    }
    if (errno != 0) common::throw_os_error(common::last_errno(), path_);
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

  std::string path_;
  std::unordered_set<std::string> directories_;
};

// The top-level directories of site-packages (one per installed package) are
// shared out among a few threads: the walk is almost all system calls, which
// run side by side on the cores that are free.
void collect_extension_directories(const fs::path& site_packages,
                                   std::unordered_set<std::string>& directories) {
  const std::string root = common::path_text(site_packages);
  // A site-packages that cannot be read as a folder (a file, no permission,
  // a path past the limit) holds nothing the walk may find.
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const ExtensionWalk::Descriptor root_dir{fd};
  ExtensionWalk top(root);
  const std::vector<std::string> packages = top.list(fd);
  directories.merge(top.directories());

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::atomic<std::size_t> next{0};
  std::mutex merging;
  std::exception_ptr failure;
  auto work = [&] {
    ExtensionWalk walk(root);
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

#endif

// The sort key of a directory: its components, lower-cased, as code points
// (bytes that are not UTF-8 as the lone surrogates Python decodes them to).
std::vector<std::u32string> component_key(const fs::path& path) {
  std::vector<std::u32string> key;
  for (const fs::path& component : path) {
    const std::string text = common::path_text(component);
    std::u32string code_points;
    for (std::size_t pos = 0; pos < text.size();) {
      code_points.push_back(common::next_code_point(text, pos));
    }
    key.push_back(common::python_lower(code_points));
  }
  return key;
}

std::vector<fs::path> sorted_by_components(const std::unordered_set<std::string>& texts) {
  std::vector<std::pair<std::vector<std::u32string>, std::string>> keyed;
  keyed.reserve(texts.size());
  for (const std::string& text : texts) {
    keyed.emplace_back(component_key(common::path_from_text(text)), text);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<fs::path> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, text] : keyed) sorted.push_back(common::path_from_text(text));
  return sorted;
}

}  // namespace

RuntimeLayout runtime_layout(const fs::path& model_dir) {
  const fs::path absolute = common::resolve_path(model_dir);
  const fs::path below_root = absolute.relative_path();
  const auto ancestors = std::distance(below_root.begin(), below_root.end());
  if (ancestors < 2) {
    throw IndexError("model_dir has no runtime directory two levels up: " +
                     common::path_text(absolute));
  }
  RuntimeLayout layout;
  layout.runtime_dir = absolute.parent_path().parent_path();
  layout.env_dir = layout.runtime_dir / "envs" / "windows" / "index-tts1";
  layout.site_packages = layout.env_dir / "Lib" / "site-packages";
  layout.python_home = layout.runtime_dir / "tools" / "python310";
  return layout;
}

std::vector<fs::path> module_path_candidates(const RuntimeLayout& layout) {
  return {layout.python_home / "Lib", layout.python_home / "DLLs", layout.site_packages};
}

std::vector<fs::path> dll_candidates(const RuntimeLayout& layout) {
  std::vector<fs::path> candidates{layout.python_home,
                                   layout.python_home / "DLLs",
                                   layout.env_dir / "Scripts",
                                   layout.site_packages,
                                   layout.site_packages / "torch" / "lib",
                                   layout.site_packages / "torchaudio" / "lib",
                                   layout.site_packages / "tokenizers"};
  if (common::path_exists(layout.site_packages)) {
    for (fs::path& directory : native_extension_directories(layout.site_packages)) {
      candidates.push_back(std::move(directory));
    }
  }
  return candidates;
}

std::vector<fs::path> native_extension_directories(const fs::path& site_packages) {
  std::unordered_set<std::string> directories;
  // A site-packages that is no directory (a file) holds nothing, as a glob
  // below it finds nothing.
  if (!common::path_is_directory(site_packages)) return {};
  collect_extension_directories(site_packages, directories);
  return sorted_by_components(directories);
}

}  // namespace velmora::parlance_runner
