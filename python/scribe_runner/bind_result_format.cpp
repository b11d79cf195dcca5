/*
 * Exposes the scribe_runner result-formatting rules to Python. Each bound function first
 * normalises its argument: mappings become dicts and other iterables become lists. It then
 * converts the argument into a ResultTree, runs the matching rule at the tree's root, and turns
 * the outcome back into Python objects. Text crosses the boundary as UTF-32, so every code point
 * survives both ways. Word and segment dicts come from DictBuilder instances that are built once
 * per key list and reused on every call.
 */
#include <utility>

#include "python/bind_support.h"
#include "src/model_host/pybind_object.h"
#include "python/scribe_runner/bindings.h"
#include "src/scribe_runner/python_result.h"
#include "src/scribe_runner/result_format.h"

namespace py = pybind11;

namespace velmora::python {
namespace {

namespace sr = scribe_runner;
using sr::ResultTree;

// Builds the many small dicts of a long word list straight through the C API;
// this is where most of the time of a large result goes.
class DictBuilder {
 public:
  // PyUnicode_InternFromString returns a new reference, which the py::str takes over; the interned
  // keys are made once here and shared by every make() call.
  explicit DictBuilder(std::initializer_list<const char*> keys) {
    for (const char* key : keys) keys_.push_back(py::reinterpret_steal<py::str>(PyUnicode_InternFromString(key)));
  }
  // A dict of `values` (new references, taken over) under the keys in order.
  py::dict make(std::initializer_list<PyObject*> values) const {
    py::dict dict;
    std::size_t i = 0;
    // Fewer values than keys leave the trailing keys out: segment_to_python passes three values
    // for a segment without words, so that dict has no "words" key.
    for (PyObject* value : values) {
      // Each value is taken over before the null check, so a failed C API call (null) raises its
      // pending Python error.
      py::object owned = py::reinterpret_steal<py::object>(value);
      if (!owned || PyDict_SetItem(dict.ptr(), keys_[i++].ptr(), owned.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    return dict;
  }

 private:
  std::vector<py::str> keys_;
};

// The u32string_view data is read as UCS4 code points; the result is a new reference, or null with
// an error set.
PyObject* new_text(std::u32string_view text) {
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                   static_cast<Py_ssize_t>(text.size()));
}

std::u32string python_text(py::handle value) {
  const py::str text(value);
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  // PyUnicode_AsUCS4 with copy_null set also writes a terminating NUL, so the buffer needs one
  // extra slot, which resize then drops: "abc" uses four slots and ends as three.
  std::u32string out(static_cast<std::size_t>(length) + 1, U'\0');
  if (PyUnicode_AsUCS4(text.ptr(), reinterpret_cast<Py_UCS4*>(out.data()), length + 1, 1) ==
      nullptr) {
    throw py::error_already_set();
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// What the rules read with .get(): a dict; a mapping of another type is read
// as dict(mapping), and anything else fails as .get() would.
py::object as_dict(const py::object& value) {
  if (py::isinstance<py::dict>(value)) return value;
  // Looking up get first makes an object without it fail with the AttributeError a .get() call
  // would raise, rather than failing inside dict().
  py::getattr(value, "get");
  return py::dict(value);
}

// zip() and for-loops accept any iterable; the rules walk it as a list.
py::object as_sequence(const py::object& value) {
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) return value;
  return py::list(value);
}

ResultTree tree_of(const py::handle& value) { return sr::tree_from_python(model_host::from_pybind(py::reinterpret_borrow<py::object>(value))); }

py::list words_to_python(const std::vector<sr::Word>& words) {
  // Never destroyed: its keys must not be released after the interpreter ends.
  static const DictBuilder& builder = *new DictBuilder{"text", "start_seconds", "end_seconds"};
  // The list is created with its final size and filled by PyList_SET_ITEM, which takes over each
  // reference; every slot is filled before the list is returned.
  py::list list(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const sr::Word& word = words[i];
    // Each Word holds a single code point, which becomes a one-character str.
    py::dict entry = builder.make({new_text(std::u32string_view(&word.text, 1)),
                                   PyFloat_FromDouble(word.start_seconds),
                                   PyFloat_FromDouble(word.end_seconds)});
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
  }
  return list;
}

py::dict segment_to_python(const sr::Segment& segment) {
  static const DictBuilder& builder =
      *new DictBuilder{"start_seconds", "end_seconds", "text", "words"};
  if (segment.words.empty()) {
    return builder.make({PyFloat_FromDouble(segment.start_seconds),
                         PyFloat_FromDouble(segment.end_seconds), new_text(segment.text)});
  }
  return builder.make({PyFloat_FromDouble(segment.start_seconds),
                       PyFloat_FromDouble(segment.end_seconds), new_text(segment.text),
                       words_to_python(segment.words).release().ptr()});
}

py::object first_record(const py::object& raw_result) {
  const ResultTree tree = tree_of(raw_result);
  // raw returns the caller's own object unchanged, first_item returns raw_result[0], and none
  // falls through to a new empty dict.
  switch (sr::first_record(tree, ResultTree::root)) {
    case sr::RecordPick::raw: return raw_result;
    case sr::RecordPick::first_item: return raw_result[py::int_(0)];
    case sr::RecordPick::none: break;
  }
  return py::dict();
}

py::list format_segments(const py::object& record) {
  const ResultTree tree = tree_of(as_dict(record));
  return segments_to_python(sr::format_segments(tree, ResultTree::root));
}

py::dict format_sentence(const py::object& sentence) {
  const ResultTree tree = tree_of(as_dict(sentence));
  return segment_to_python(sr::format_sentence(tree, ResultTree::root));
}

double milliseconds_to_seconds(const py::object& value) {
  return sr::milliseconds_to_seconds(tree_of(value), ResultTree::root);
}

py::list timestamp_tokens(const py::object& text) {
  // Each element of the returned UTF-32 string is one token and becomes its own one-character str.
  const std::u32string tokens = sr::timestamp_tokens(python_text(text));
  py::list list(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), new_text(std::u32string_view(&tokens[i], 1)));
  }
  return list;
}

py::list format_timestamp_words(const py::object& text, const py::object& timestamp) {
  const std::u32string tokens_text = python_text(text);
  // The timestamp is normalised to a list or tuple before the tree is built, so any iterable works
  // here.
  const ResultTree tree = tree_of(as_sequence(timestamp));
  return words_to_python(sr::format_timestamp_words(tokens_text, tree, ResultTree::root));
}

py::tuple timestamp_start_end(const py::object& timestamp) {
  const ResultTree tree = tree_of(as_sequence(timestamp));
  const auto [start, end] = sr::timestamp_start_end(tree, ResultTree::root);
  return py::make_tuple(start, end);
}

}  // namespace

py::str text_to_python(std::u32string_view text) {
  return py::reinterpret_steal<py::str>(new_text(text));
}

// Segment dicts are appended one by one; words_to_python, by contrast, presizes its list.
py::list segments_to_python(const std::vector<sr::Segment>& segments) {
  py::list list;
  for (const sr::Segment& segment : segments) list.append(segment_to_python(segment));
  return list;
}

void bind_result_format(py::module_& module) {
  // The punctuation set is exported as a Python str of its code points.
  module.attr("TOKEN_PUNCTUATION") = text_to_python(sr::TOKEN_PUNCTUATION);
  module.def("first_record", &first_record, py::arg("raw_result"));
  module.def("format_segments", &format_segments, py::arg("record"));
  module.def("format_sentence", &format_sentence, py::arg("sentence"));
  module.def("milliseconds_to_seconds", &milliseconds_to_seconds, py::arg("value"));
  module.def("format_timestamp_words", &format_timestamp_words, py::arg("text"),
             py::arg("timestamp"));
  module.def("timestamp_tokens", &timestamp_tokens, py::arg("text"));
  module.def("timestamp_start_end", &timestamp_start_end, py::arg("timestamp"));
}

}  // namespace velmora::python
