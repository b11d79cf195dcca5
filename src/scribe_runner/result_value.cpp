/*
 * Stores a recognition result as a flat ResultTree with one node per value. Text characters go
 * into a shared buffer and foreign values into a side vector, and each node's payload points into
 * them. A container reserves a contiguous block for its children, two nodes per dict entry (key,
 * then value), so item, key and value are index arithmetic on the payload. tree_from_json fills
 * the nodes recursively from a JSON document, and truth, str and repr read the same layout to give
 * Python-style answers.
 */
#include "src/scribe_runner/result_value.h"

#include <bit>
#include <limits>
#include <stdexcept>

#include "src/common/python_values.h"
#include "src/common/unicode_text.h"

namespace velmora::scribe_runner {
namespace {

std::u32string ascii(std::string_view text) { return std::u32string(text.begin(), text.end()); }

// repr() of a text through the shared Python repr. A lone surrogate cannot
// travel as UTF-8, so it shows as U+FFFD there.
std::u32string text_repr(std::u32string_view text) {
  std::u32string cleaned(text);
  for (char32_t& c : cleaned) {
    // Each surrogate is swapped for one code point, so the text keeps its length and encode_utf8
    // never meets a surrogate.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  }
  return common::decode_utf8(common::python_repr(common::Json(common::encode_utf8(cleaned))));
}

// An integer beyond 64 bits from a JSON document: Python keeps it exact.
class JsonBigInteger : public ForeignValue {
 public:
  explicit JsonBigInteger(std::uint64_t value) : value_(value) {}
  // Only values above the int64 maximum arrive here, so truth is always true; the double may
  // round, e.g. 2^64-1 becomes 2^64.
  std::optional<double> to_double() const override { return static_cast<double>(value_); }
  bool truth() const override { return true; }
  std::u32string str() const override { return ascii(std::to_string(value_)); }
  std::u32string repr() const override { return str(); }

 private:
  std::uint64_t value_;
};

void fill_from_json(ResultTree& tree, ResultTree::Id id, const common::Json& value) {
  using common::Json;
  switch (value.type()) {
    case Json::value_t::boolean: tree.set_boolean(id, value.get<bool>()); break;
    case Json::value_t::number_integer: tree.set_integer(id, value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        tree.set_integer(id, static_cast<std::int64_t>(number));
      } else {
        tree.set_foreign(id, std::make_shared<JsonBigInteger>(number));
      }
      break;
    }
    case Json::value_t::number_float: tree.set_real(id, value.get<double>()); break;
    case Json::value_t::string:
      tree.set_text(id, common::decode_utf8(value.get_ref<const std::string&>()));
      break;
    case Json::value_t::array: {
      const ResultTree::Id first = tree.set_sequence(id, value.size(), false);
      for (std::size_t i = 0; i < value.size(); ++i) {
        // A nested container reserves its block at the end of the node vector, after this one, so
        // first + i still addresses this block.
        fill_from_json(tree, static_cast<ResultTree::Id>(first + i), value[i]);
      }
      break;
    }
    case Json::value_t::object: {
      ResultTree::Id next = tree.set_dict(id, value.size());
      for (const auto& [key, member] : value.items()) {
        // Keys are stored as text nodes, which is what member compares against; next advances
        // twice per entry.
        tree.set_text(next++, common::decode_utf8(key));
        fill_from_json(tree, next++, member);
      }
      break;
    }
    default: tree.set_none(id); break;
  }
}

}  // namespace

// The tree starts with the single node that the builders fill through ResultTree::root.
ResultTree::ResultTree() : nodes_(1) {}

ResultTree::Id ResultTree::reserve(std::size_t count) {
  const std::size_t first = nodes_.size();
  // Written as a subtraction so that first + count is never computed past the Id range; such a
  // block is refused with length_error.
  if (count > std::numeric_limits<Id>::max() - first) {
    throw std::length_error("recognition result too large");
  }
  nodes_.resize(first + count);
  return static_cast<Id>(first);
}

void ResultTree::set_none(Id id) { nodes_[id] = Node{}; }

void ResultTree::set_boolean(Id id, bool value) { nodes_[id] = Node{Kind::boolean, 0, value}; }

void ResultTree::set_integer(Id id, std::int64_t value) {
  nodes_[id] = Node{Kind::integer, 0, std::bit_cast<std::uint64_t>(value)};
}

void ResultTree::set_real(Id id, double value) {
  nodes_[id] = Node{Kind::real, 0, std::bit_cast<std::uint64_t>(value)};
}

void ResultTree::set_text(Id id, std::u32string_view value) {
  // The length is stored in the node's 32-bit size field, so a longer text is refused rather than
  // cut short.
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("recognition result text too long");
  }
  // The payload is the offset in texts_ before the append, so text() reads back exactly this
  // slice.
  nodes_[id] = Node{Kind::text, static_cast<std::uint32_t>(value.size()), texts_.size()};
  texts_.append(value);
}

ResultTree::Id ResultTree::set_sequence(Id id, std::size_t size, bool tuple) {
  const Id first = reserve(size);
  nodes_[id] = Node{tuple ? Kind::tuple : Kind::list, static_cast<std::uint32_t>(size), first};
  return first;
}

ResultTree::Id ResultTree::set_dict(Id id, std::size_t size) {
  const Id first = reserve(2 * size);
  nodes_[id] = Node{Kind::dict, static_cast<std::uint32_t>(size), first};
  return first;
}

void ResultTree::set_foreign(Id id, std::shared_ptr<const ForeignValue> value) {
  nodes_[id] = Node{Kind::foreign, 0, foreign_.size()};
  foreign_.push_back(std::move(value));
}

ResultTree::Id ResultTree::item(Id sequence, std::size_t index) const {
  // Callers keep index below size(sequence); the id is read straight from the reserved block.
  return static_cast<Id>(nodes_[sequence].payload + index);
}

ResultTree::Id ResultTree::key(Id dict, std::size_t index) const {
  return static_cast<Id>(nodes_[dict].payload + 2 * index);
}

ResultTree::Id ResultTree::value(Id dict, std::size_t index) const { return key(dict, index) + 1; }

std::optional<ResultTree::Id> ResultTree::member(Id dict, std::u32string_view wanted) const {
  for (std::size_t i = 0; i < size(dict); ++i) {
    const Id k = key(dict, i);
    // The first matching text key wins, keys of other kinds never match, and the scan is linear in
    // the dict's size.
    if (kind(k) == Kind::text && text(k) == wanted) return value(dict, i);
  }
  return std::nullopt;
}

std::int64_t ResultTree::integer(Id id) const {
  return std::bit_cast<std::int64_t>(nodes_[id].payload);
}

double ResultTree::real(Id id) const { return std::bit_cast<double>(nodes_[id].payload); }

std::u32string_view ResultTree::text(Id id) const {
  return std::u32string_view(texts_).substr(nodes_[id].payload, nodes_[id].size);
}

const ForeignValue& ResultTree::foreign(Id id) const { return *foreign_[nodes_[id].payload]; }

bool ResultTree::truth(Id id) const {
  switch (kind(id)) {
    case Kind::none: return false;
    case Kind::boolean: return boolean(id);
    // As in Python, zero, 0.0, None and empty texts or containers are false.
    case Kind::integer: return integer(id) != 0;
    case Kind::real: return real(id) != 0.0;
    case Kind::foreign: return foreign(id).truth();
    default: return size(id) != 0;
  }
}

std::u32string ResultTree::str(Id id) const {
  if (kind(id) == Kind::text) return std::u32string(text(id));
  // A text or foreign value gives its own str; every other kind gives its repr, as Python's str
  // does for them.
  if (kind(id) == Kind::foreign) return foreign(id).str();
  std::u32string out;
  append_repr(out, id);
  return out;
}

std::u32string ResultTree::repr(Id id) const {
  std::u32string out;
  append_repr(out, id);
  return out;
}

void ResultTree::append_repr(std::u32string& out, Id id) const {
  switch (kind(id)) {
    case Kind::none: out += U"None"; return;
    case Kind::boolean: out += boolean(id) ? U"True" : U"False"; return;
    case Kind::integer: out += ascii(std::to_string(integer(id))); return;
    case Kind::real: out += ascii(common::float_repr(real(id))); return;
    case Kind::text: out += text_repr(text(id)); return;
    case Kind::foreign: out += foreign(id).repr(); return;
    case Kind::list:
    case Kind::tuple: {
      const bool tuple = kind(id) == Kind::tuple;
      out += tuple ? U'(' : U'[';
      for (std::size_t i = 0; i < size(id); ++i) {
        if (i > 0) out += U", ";
        append_repr(out, item(id, i));
      }
      // A one-item tuple gets a trailing comma, so it shows as (5,) rather than (5).
      if (tuple && size(id) == 1) out += U',';
      out += tuple ? U')' : U']';
      return;
    }
    case Kind::dict: {
      out += U'{';
      for (std::size_t i = 0; i < size(id); ++i) {
        if (i > 0) out += U", ";
        append_repr(out, key(id, i));
        out += U": ";
        append_repr(out, value(id, i));
      }
      out += U'}';
      return;
    }
  }
}

ResultTree tree_from_json(const common::Json& value) {
  ResultTree tree;
  fill_from_json(tree, ResultTree::root, value);
  return tree;
}

}  // namespace velmora::scribe_runner
