#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/json_value.h"

// The recognition toolkit's result as a compact value tree: lists, tuples,
// dicts, texts, integers, floats, booleans and None, plus values of any other
// type, whose Python behaviour is asked for only when a rule needs it. Nodes
// live in one array, so a result with a million timestamp pairs costs a few
// allocations, not millions.
namespace velmora::scribe_runner {

// A value of a type the rules do not know (an int beyond 64 bits, a numpy
// number, a user object). Each question is answered as Python would answer it.
class ForeignValue {
 public:
  virtual ~ForeignValue() = default;
  // float(value); absent when float() raises.
  virtual std::optional<double> to_double() const = 0;
  // bool(value).
  virtual bool truth() const = 0;
  // str(value) and repr(value).
  virtual std::u32string str() const = 0;
  virtual std::u32string repr() const = 0;
};

enum class Kind : std::uint8_t { none, boolean, integer, real, text, list, tuple, dict, foreign };

class ResultTree {
 public:
  using Id = std::uint32_t;

  // A tree holding one None root (id 0).
  ResultTree();

  // Building: every setter fills a node that reserve() handed out.
  // Reserves `count` consecutive None nodes and returns the first id.
  Id reserve(std::size_t count);
  void set_none(Id id);
  void set_boolean(Id id, bool value);
  void set_integer(Id id, std::int64_t value);
  void set_real(Id id, double value);
  void set_text(Id id, std::u32string_view value);
  // A list or tuple of `size` items; returns the id of the first item, the
  // others follow it.
  Id set_sequence(Id id, std::size_t size, bool tuple);
  // A dict of `size` members; returns the id of the first key: keys and values
  // alternate from there.
  Id set_dict(Id id, std::size_t size);
  void set_foreign(Id id, std::shared_ptr<const ForeignValue> value);

  static constexpr Id root = 0;

  Kind kind(Id id) const { return nodes_[id].kind; }
  // Items of a list or tuple, members of a dict, code points of a text.
  std::size_t size(Id id) const { return nodes_[id].size; }
  bool is_sequence(Id id) const { return kind(id) == Kind::list || kind(id) == Kind::tuple; }
  Id item(Id sequence, std::size_t index) const;
  Id key(Id dict, std::size_t index) const;
  Id value(Id dict, std::size_t index) const;
  // dict.get(key): the value of the text key `key`, absent when there is none.
  std::optional<Id> member(Id dict, std::u32string_view key) const;

  bool boolean(Id id) const { return nodes_[id].payload != 0; }
  std::int64_t integer(Id id) const;
  double real(Id id) const;
  std::u32string_view text(Id id) const;
  const ForeignValue& foreign(Id id) const;

  // bool(value).
  bool truth(Id id) const;
  // str(value) and repr(value) as Python prints them.
  std::u32string str(Id id) const;
  std::u32string repr(Id id) const;

 private:
  struct Node {
    Kind kind = Kind::none;
    std::uint32_t size = 0;
    // The boolean, the integer's or double's bits, the first child, the
    // offset into texts_ or the index into foreign_.
    std::uint64_t payload = 0;
  };
  void append_repr(std::u32string& out, Id id) const;

  std::vector<Node> nodes_;
  std::u32string texts_;
  std::vector<std::shared_ptr<const ForeignValue>> foreign_;
};

// The tree of a parsed JSON value: objects become dicts, arrays lists, and an
// integer beyond 64 bits (from a large unsigned number) a float.
ResultTree tree_from_json(const common::Json& value);

}  // namespace velmora::scribe_runner
