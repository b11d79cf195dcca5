/*
 * Serialises a parsed Json value into the text Python's json.dumps gives, either in the indented
 * report form or in a one-line compact form, and writes the report file. IndentedWriter walks the
 * value recursively and hands each type to a helper: strings go to append_json_string, floats to
 * append_json_float, and integers to std::to_chars into a stack buffer. Containers add commas and,
 * unless compact, a newline plus two spaces per depth before each member and before the closing
 * bracket. A binary value passes check_readable first, and only a big integer is then written, as
 * its decimal text.
 */
#include "src/common/report_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "src/common/errors.h"
#include "src/common/files.h"
#include "src/common/python_values.h"
#include "src/platform/console.h"

namespace velmora::common {
namespace {

constexpr std::size_t INDENT = 2;

// Room for the text of any number: a float repr or a 64-bit integer.
constexpr std::size_t NUMBER_TEXT_MAX_CHARS = FLOAT_REPR_MAX_CHARS;

// The cast makes bytes 0x80 and above compare as large values, so UTF-8 lead and continuation
// bytes are never escaped.
bool needs_escape(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

const char* short_escape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

// Python's json escapes quotes, backslashes and C0 controls only, with
// lower-case hex; everything else, DEL and non-ASCII included, is copied.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Unescaped bytes are copied in runs from run_start up to each escaped byte, not one at a time.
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
    // write_float_repr fills the fixed buffer without allocating and returns its end, so append
    // copies the range from text to that end.
    out.append(text, write_float_repr(text, value));
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char text[NUMBER_TEXT_MAX_CHARS];
  // A 64-bit integer needs at most 20 characters, so it always fits the 32-character buffer.
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Writes the indented report form, or with `compact` the one-line form of
// json.dumps(value, ensure_ascii=False, separators=(",", ":")).
class IndentedWriter {
 public:
  IndentedWriter(std::string& out, std::string_view newline, bool compact = false)
      : out_(out), newline_(newline), compact_(compact) {}

  void write(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::null:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        append_integer(out_, value.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        append_integer(out_, value.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        append_json_float(out_, value.get<double>());
        break;
      case Json::value_t::string:
        append_json_string(out_, value.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
      case Json::value_t::object:
        write_container(value, depth);
        break;
      case Json::value_t::binary:
        // A lone surrogate cannot be written as UTF-8: the job that echoes it
        // fails as reading it would.
        check_readable(value);
        if (!is_big_integer(value)) {
          throw TypeError("Object of type bytes is not JSON serializable");
        }
        out_ += big_integer_text(value);
        break;
      case Json::value_t::discarded:
        throw ValueError("value is not JSON serializable");
    }
  }

 private:
  void write_container(const Json& value, std::size_t depth) {
    const bool is_object = value.is_object();
    out_.push_back(is_object ? '{' : '[');
    // An empty container stays as [] or {} with no line break inside, as json.dumps writes it.
    if (!value.empty()) {
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The comma comes before start_line, so in indented form each line ends with the comma and
        // the next member starts on a new line.
        if (!first) out_.push_back(',');
        first = false;
        start_line(depth + 1);
        if (is_object) {
          check_readable_key(it.key());
          append_json_string(out_, it.key());
          out_ += compact_ ? ":" : ": ";
        }
        write(it.value(), depth + 1);
      }
      start_line(depth);
    }
    out_.push_back(is_object ? '}' : ']');
  }

  void start_line(std::size_t depth) {
    if (compact_) return;
    out_ += newline_;
    out_.append(depth * INDENT, ' ');
  }

  std::string& out_;
  // newline_ is a view, so the caller's text must outlive the writer; both callers use the writer
  // as a temporary.
  std::string_view newline_;
  bool compact_;
};

}  // namespace

std::string dumps_indented(const Json& value, std::string_view newline) {
  std::string out;
  IndentedWriter(out, newline).write(value, 0);
  return out;
}

std::string dumps_line(const Json& value) {
  std::string out;
  IndentedWriter(out, "", true).write(value, 0);
  return out;
}

void write_report(const std::filesystem::path& path, const Json& report) {
  // The whole text is built in memory first, so a serialisation error throws before the file is
  // touched.
  write_file_atomically(path, dumps_indented(report, platform::platform_newline()));
}

}  // namespace velmora::common
