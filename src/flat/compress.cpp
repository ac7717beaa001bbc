#include "flat/compress.hpp"

#include <algorithm>
#include <vector>

#include "agent/compress.hpp"
#include "columnar/cells.hpp"
#include "columnar/host/read_support.hpp"
#include "flat/record_reads.hpp"
#include "py/host.hpp"
#include "text/text.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

PyObject* mem_type() {
  static PyObject* const s = [] {
    PyObject* o = py::check(PyUnicode_FromString("mem")).release();
    PyUnicode_InternInPlace(&o);
    return o;
  }();
  return s;
}

PyObject* item_dict(PyObject* items, Py_ssize_t i) {
  PyObject* d = PyList_GetItem(items, i);
  if (!PyDict_Check(d)) py::throw_downcast(d, "dict");
  return d;
}

int64_t priority_of(PyObject* d) {
  const Ref v = lookup_or_absent(d, algorithm_keys().priority);
  return integer_value(v.get()).value_or(agent::kDefaultPriority);
}

int64_t step_of(PyObject* d) {
  const Ref v = lookup(d, algorithm_keys().step);
  return integer_value(v.get()).value_or(0);
}

// New mem dicts, each a copy of one holding the keys in their order: type,
// id, thread_id, step, key, value, confidence, ttl.
class MemDicts {
 public:
  MemDicts()
      : shape_({algorithm_keys().type, algorithm_keys().id, algorithm_keys().thread_id, algorithm_keys().step,
                algorithm_keys().key, algorithm_keys().value, algorithm_keys().confidence, algorithm_keys().ttl}) {}

  Ref make(std::string_view id, std::string_view thread_id, int64_t step, std::string_view key,
           std::string_view value, double confidence) const;

 private:
  columnar::RecordTemplate shape_;
};

Ref MemDicts::make(std::string_view id, std::string_view thread_id, int64_t step, std::string_view key,
                   std::string_view value, double confidence) const {
  const AlgorithmKeys& k = algorithm_keys();
  Ref d = shape_.make();
  py::dict_set(d.get(), k.type, mem_type());
  py::dict_set(d.get(), k.id, py::new_str(id).get());
  py::dict_set(d.get(), k.thread_id, py::new_str(thread_id).get());
  py::dict_set(d.get(), k.step, py::new_int(step).get());
  py::dict_set(d.get(), k.key, py::new_str(key).get());
  py::dict_set(d.get(), k.value, py::new_str(value).get());
  py::dict_set(d.get(), k.confidence, py::new_float(confidence).get());
  return d;
}

// The source's meta values that are present and not None, the very objects,
// in the fixed order of the meta keys; a lookup that raises skips its key.
void copy_meta(PyObject* source, PyObject* made) {
  for (PyObject* key : algorithm_keys().meta) {
    const Ref v = lookup_or_absent(source, key);
    if (v && v.get() != Py_None) py::dict_set(made, key, v.get());
  }
}

Ref tool_result(const MemDicts& mems, PyObject* tool, std::string_view id, uint64_t counter) {
  const AlgorithmKeys& k = algorithm_keys();
  const Ref thread = lookup(tool, k.thread_id);
  const int64_t step = step_of(tool);
  const Ref name = lookup(tool, k.name);
  std::string_view tool_name = text_or_empty(name.get());
  if (tool_name.empty()) tool_name = id;
  Ref m = mems.make(agent::folded_tool_id(counter), text_or_empty(thread.get()), step,
                   agent::tool_result_key(tool_name), {}, 1.0);
  copy_meta(tool, m.get());
  return m;
}

Ref reasoning(const MemDicts& mems, PyObject* cot, uint64_t counter) {
  const AlgorithmKeys& k = algorithm_keys();
  const Ref thread = lookup(cot, k.thread_id);
  const int64_t step = step_of(cot);
  const Ref type = lookup(cot, k.cot_type);
  const Ref index = lookup(cot, k.index);
  const Ref text = lookup(cot, k.text);
  const Ref confidence = lookup(cot, k.confidence);
  const std::string_view cot_type = text_value(type.get()).value_or("step");
  const int64_t n = integer_value(index.get()).value_or(static_cast<int64_t>(counter));
  const double c = float_value(confidence.get()).value_or(1.0);
  Ref m = mems.make(agent::reasoning_id(counter), text_or_empty(thread.get()), step,
                   agent::reasoning_key(cot_type, n), agent::cut_reasoning_text(text_or_empty(text.get())),
                   c);
  copy_meta(cot, m.get());
  return m;
}

Ref keep_types(PyObject* items, const FlatCompressionOptions& o) {
  std::vector<std::string_view> kept;
  if (o.keep_types) {
    kept.assign(o.keep_types->begin(), o.keep_types->end());
  } else {
    kept.assign(agent::kDefaultKeptTypes.begin(), agent::kDefaultKeptTypes.end());
  }
  Ref out = py::new_list(0);
  for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
    PyObject* d = item_dict(items, i);
    const Ref type = lookup(d, algorithm_keys().type);
    const std::string_view t = text_or_empty(type.get());
    if (std::find(kept.begin(), kept.end(), t) != kept.end() || priority_of(d) <= o.keep_priority) {
      py::list_append(out.get(), d);
    }
  }
  return out;
}

Ref sliding_window(PyObject* items, const FlatCompressionOptions& o) {
  const AlgorithmKeys& k = algorithm_keys();
  const Py_ssize_t n = PyList_Size(items);
  const uint64_t w = agent::sliding_window_size(static_cast<uint64_t>(n), o.window_size);
  if (static_cast<uint64_t>(n) <= w) return Ref::borrow(items);
  const Py_ssize_t older = n - static_cast<Py_ssize_t>(w);
  agent::ThreadSummaries tally;
  for (Py_ssize_t i = 0; i < older; ++i) {
    PyObject* d = item_dict(items, i);
    const Ref thread = lookup(d, k.thread_id);
    const Ref type = lookup(d, k.type);
    const int64_t step = step_of(d);
    tally.add(text_or_empty(thread.get()), text_or_empty(type.get()), step);
  }
  const MemDicts mems;
  Ref out = py::new_list(0);
  for (const agent::ThreadSummaries::Summary& s : tally.finish()) {
    const Ref m = mems.make(agent::summary_id(s.thread_id), s.thread_id, s.max_step,
                           agent::summary_key(s.thread_id), s.value, 0.9);
    py::list_append(out.get(), m.get());
  }
  for (Py_ssize_t i = older; i < n; ++i) py::list_append(out.get(), PyList_GetItem(items, i));
  return out;
}

bool is_kept_kind(std::string_view t) {
  static constexpr std::string_view kinds[] = {"msg", "obs", "err", "mem", "hyp", "rag", "plan"};
  return std::find(std::begin(kinds), std::end(kinds), t) != std::end(kinds);
}

Ref completed_sequences(PyObject* items, const FlatCompressionOptions& o) {
  const AlgorithmKeys& k = algorithm_keys();
  const Py_ssize_t n = PyList_Size(items);
  // Ids by number: the interner keeps its own copy of each text, so the
  // caller's code may drop the id objects meanwhile.
  enum : uint8_t { kTool = 1, kRes = 2, kFolded = 4 };
  columnar::StringInterner ids;
  std::vector<uint8_t> marks;
  const auto mark_of = [&](std::string_view id) -> uint8_t& {
    const uint32_t i = ids.intern(id);
    if (i >= marks.size()) marks.resize(static_cast<size_t>(i) + 1, 0);
    return marks[i];
  };
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* d = item_dict(items, i);
    const Ref type = lookup(d, k.type);
    const Ref id = lookup(d, k.id);
    const std::string_view t = text_or_empty(type.get());
    if (t == "tool") {
      mark_of(text_or_empty(id.get())) |= kTool;
    } else if (t == "res") {
      mark_of(text_or_empty(id.get())) |= kRes;
    }
  }
  const auto completed = [](uint8_t m) { return (m & (kTool | kRes)) == (kTool | kRes); };

  const MemDicts mems;
  uint64_t tool_counter = 0;
  uint64_t cot_counter = 0;
  Ref out = py::new_list(0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* d = item_dict(items, i);
    const Ref type = lookup(d, k.type);
    const Ref id_value = lookup(d, k.id);
    const int64_t priority = priority_of(d);
    const std::string_view t = text_or_empty(type.get());
    const std::string_view id = text_or_empty(id_value.get());
    if (priority <= o.keep_priority || is_kept_kind(t)) {
      py::list_append(out.get(), d);
    } else if (t == "res") {
      if (!completed(mark_of(id))) py::list_append(out.get(), d);
    } else if (t == "cot") {
      if (o.preserve_cot) py::list_append(out.get(), reasoning(mems, d, ++cot_counter).get());
    } else if (t == "tool") {
      uint8_t& m = mark_of(id);
      if (!completed(m)) {
        py::list_append(out.get(), d);
      } else if (!(m & kFolded)) {
        m |= kFolded;
        py::list_append(out.get(), tool_result(mems, d, id, ++tool_counter).get());
      }
    } else {
      py::list_append(out.get(), d);
    }
  }
  return out;
}

}  // namespace

Ref compress_context(PyObject* records, const FlatCompressionOptions& o) {
  const Py_ssize_t n = PyList_Size(records);
  if (n == 0) return py::new_list(0);
  const std::optional<agent::CompressionStrategy> strategy = agent::compression_strategy_from_name(o.strategy);
  if (!strategy) throw py::ValueError("Unknown compression strategy: " + text::quoted(o.strategy));
  // A list of its own: the caller's code run by lookups and conversions
  // cannot move or drop the items being read.
  const Ref items = py::list_copy(records);
  switch (*strategy) {
    case agent::CompressionStrategy::KeepTypes:
      return keep_types(items.get(), o);
    case agent::CompressionStrategy::SlidingWindow:
      return sliding_window(items.get(), o);
    case agent::CompressionStrategy::CompletedSequences:
      break;
  }
  return completed_sequences(items.get(), o);
}

}  // namespace keldo::flat
