/*
 * Builds a ResultTree from a Python object in one walk: model_host::walk_value calls TreeBuilder
 * once per value in document order, and TreeBuilder stores each value at the next reserved node. A
 * container reserves its children's nodes as one block and pushes a frame, so the following
 * callbacks fill that block before the outer one resumes. Values with no tree form stay as
 * PythonForeign, which asks the interpreter only when a rule reads them.
 */
#include "src/scribe_runner/python_result.h"

#include <memory>
#include <vector>

#include "src/common/unicode_text.h"
#include "src/model_host/python_errors.h"
#include "src/model_host/python_host.h"
#include "src/model_host/value_walk.h"

namespace velmora::scribe_runner {
namespace {

class PythonForeign : public ForeignValue {
 public:
  // `shown`, when given, is the repr of a container met again inside itself.
  explicit PythonForeign(model_host::Object value, std::string_view shown = {})
      : value_(std::move(value)), shown_(common::decode_utf8(shown)) {}

  // Formatting never fails: whatever float() raises (TypeError, ValueError,
  // OverflowError for a huge int, an object's own error) means no number.
  std::optional<double> to_double() const override {
    try {
      return value_.to_double();
    } catch (const model_host::PythonError&) {
      return std::nullopt;
    }
  }
  bool truth() const override { return value_.truth(); }
  std::u32string str() const override {
    return shown_.empty() ? common::decode_utf8(value_.str()) : shown_;
  }
  std::u32string repr() const override {
    if (!shown_.empty()) return shown_;
    return common::decode_utf8(model_host::import_attribute("builtins", "repr").call({value_}).str());
  }

 private:
  model_host::Object value_;
  std::u32string shown_;
};

// Fills reserved nodes in document order: each frame is a run of reserved
// nodes still to be filled.
class TreeBuilder : public model_host::ValueVisitor {
 public:
  // The root node already exists when the walk starts, so the first callback fills it.
  explicit TreeBuilder(ResultTree& tree) : tree_(tree) { frames_.push_back({ResultTree::root, 1}); }

  void none() override { tree_.set_none(next()); }
  void boolean(bool value) override { tree_.set_boolean(next(), value); }
  void integer(std::int64_t value) override { tree_.set_integer(next(), value); }
  void real(double value) override { tree_.set_real(next(), value); }
  void text(std::u32string_view value) override { tree_.set_text(next(), value); }
  void sequence(std::size_t size, bool tuple) override {
    const ResultTree::Id id = next();
    push(tree_.set_sequence(id, size, tuple), size);
  }
  void dict(std::size_t size) override {
    const ResultTree::Id id = next();
    // A dict's block holds a key then a value for each entry, so {"a": 1} reserves two nodes and
    // takes two callbacks.
    push(tree_.set_dict(id, size), 2 * size);
  }
  void other(const model_host::Object& value) override {
    tree_.set_foreign(next(), std::make_shared<PythonForeign>(value));
  }
  void cycle(const model_host::Object& value, std::string_view shown) override {
    tree_.set_foreign(next(), std::make_shared<PythonForeign>(value, shown));
  }

 private:
  struct Frame {
    ResultTree::Id next;
    std::size_t remaining;
  };

  ResultTree::Id next() {
    Frame& frame = frames_.back();
    const ResultTree::Id id = frame.next++;
    // Dropping a frame once its last node is handed out lets the next callback continue the
    // enclosing block; a container that is its parent's last item pops the parent's frame before
    // pushing its own.
    if (--frame.remaining == 0) frames_.pop_back();
    return id;
  }

  void push(ResultTree::Id first, std::size_t count) {
    // An empty container pushes no frame, because a frame with nothing to fill would never be
    // popped.
    if (count > 0) frames_.push_back({first, count});
  }

  ResultTree& tree_;
  std::vector<Frame> frames_;
};

}  // namespace

ResultTree tree_from_python(const model_host::Object& value) {
  ResultTree tree;
  TreeBuilder builder(tree);
  model_host::walk_value(value, builder);
  return tree;
}

}  // namespace velmora::scribe_runner
