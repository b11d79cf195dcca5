#include "src/common/python_json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <system_error>

#include "src/common/errors.h"
#include "src/common/files.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmora::common {
namespace {

constexpr std::size_t INDENT = 2;
constexpr std::size_t TEMP_NAME_BASE_MAX = 64;

// Room for the text of any number: a float repr or a 64-bit integer.
constexpr std::size_t NUMBER_TEXT_MAX_CHARS = FLOAT_REPR_MAX_CHARS;

// A close upper estimate of the output size, so the text is built in a
// single allocation: report documents are mostly short numbers and keys.
std::size_t estimated_size(const Json& value, std::size_t depth, std::size_t newline_size) {
  const std::size_t line = depth * INDENT + newline_size + 2;
  if (value.is_string()) return line + value.get_ref<const std::string&>().size() + 2;
  if (!value.is_structured()) return line + 8;
  std::size_t size = line + 2;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) size += it.key().size() + 4;
    size += estimated_size(it.value(), depth + 1, newline_size);
  }
  return size;
}

bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

const char* short_escape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

// Python's json escapes quotes, backslashes and C0 controls only, with
// lower-case hex; everything else, DEL and non-ASCII included, is copied.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(text[i])) continue;
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    if (const char* escape = short_escape(text[i])) {
      out += escape;
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[i]);
      const char escaped[] = {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
  out.append(text, run_start);
  out.push_back('"');
}

// Python writes non-finite floats as the JavaScript names.
void append_json_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    char text[NUMBER_TEXT_MAX_CHARS];
    out.append(text, write_float_repr(text, value));
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char text[NUMBER_TEXT_MAX_CHARS];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

class IndentedWriter {
 public:
  IndentedWriter(std::string& out, std::string_view newline) : out_(out), line_start_(newline) {
    newline_size_ = newline.size();
  }

  void write(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_integer(out_, value.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_integer(out_, value.get<std::uint64_t>()); break;
      case Json::value_t::number_float: append_json_float(out_, value.get<double>()); break;
      case Json::value_t::string: append_json_string(out_, value.get_ref<const std::string&>()); break;
      case Json::value_t::array:
      case Json::value_t::object: write_container(value, depth); break;
      case Json::value_t::binary:
      case Json::value_t::discarded: throw ValueError("value is not JSON serializable");
    }
  }

 private:
  void write_container(const Json& value, std::size_t depth) {
    const bool is_object = value.is_object();
    out_.push_back(is_object ? '{' : '[');
    if (!value.empty()) {
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out_.push_back(',');
        first = false;
        start_line(depth + 1);
        if (is_object) {
          append_json_string(out_, it.key());
          out_ += ": ";
        }
        write(it.value(), depth + 1);
      }
      start_line(depth);
    }
    out_.push_back(is_object ? '}' : ']');
  }

  // The newline and the indentation go out in one append: the writer spends
  // most of its time on such small pieces.
  void start_line(std::size_t depth) {
    const std::size_t size = newline_size_ + depth * INDENT;
    if (line_start_.size() < size) line_start_.resize(size, ' ');
    out_.append(line_start_, 0, size);
  }

  std::string& out_;
  std::string line_start_;
  std::size_t newline_size_ = 0;
};

// "[Errno 2] No such file or directory: 'path'", as Python words an OSError.
[[noreturn]] void throw_os_error(int error_number, const std::filesystem::path& path) {
  throw OSError(os_error_text({error_number, std::generic_category()}, path_text(path)));
}

#ifdef _WIN32
int open_new_file(const std::filesystem::path& path) {
  return _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const char* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int close_file(int fd) { return _close(fd); }
long process_id() { return _getpid(); }
#else
int open_new_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
}
long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int close_file(int fd) { return ::close(fd); }
long process_id() { return ::getpid(); }
#endif

struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};

// Creates a new file beside `target` under a name no other writer picks:
// the process id and a random number, created exclusively. The target's name
// is shortened so that a name near the length limit still gets a temporary.
TempFile create_temp_beside(const std::filesystem::path& target) {
  std::filesystem::path::string_type base = target.filename().native();
  if (base.size() > TEMP_NAME_BASE_MAX) base.resize(TEMP_NAME_BASE_MAX);
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path name = ".";
    name += base;
    name += ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(entropy()) +
            std::to_string(entropy());
    TempFile temp{target.parent_path() / name};
    temp.fd = open_new_file(temp.path);
    if (temp.fd >= 0) return temp;
    if (errno != EEXIST) throw_os_error(errno, target);
  }
  throw_os_error(EEXIST, target);
}

// Returns 0 or the errno of the first failure; the descriptor is closed
// either way.
int write_and_close(int fd, std::string_view text) {
  int error = 0;
  while (!text.empty() && error == 0) {
    const long written = write_some(fd, text.data(), text.size());
    if (written < 0 && errno != EINTR) error = errno;
    if (written > 0) text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (close_file(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

std::string dumps_indented(const Json& value, std::string_view newline) {
  std::string out;
  out.reserve(estimated_size(value, 0, newline.size()));
  IndentedWriter(out, newline).write(value, 0);
  return out;
}

std::string_view platform_newline() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

void write_report(const std::filesystem::path& path, const Json& report) {
  const std::string text = dumps_indented(report, platform_newline());
  const TempFile temp = create_temp_beside(path);
  std::error_code removed;
  if (const int error = write_and_close(temp.fd, text); error != 0) {
    std::filesystem::remove(temp.path, removed);
    throw_os_error(error, path);
  }
  std::error_code renamed;
  std::filesystem::rename(temp.path, path, renamed);
  if (renamed) {
    std::filesystem::remove(temp.path, removed);
    throw_os_error(renamed.value(), path);
  }
}

}  // namespace velmora::common
