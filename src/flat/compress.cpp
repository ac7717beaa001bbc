/*
 * Compresses a list of flat record dicts by one of three strategies chosen by name. The three
 * strategies are: keeping items by type and priority; replacing the oldest items with one summary
 * mem dict per thread; or walking completed sequences, where each item is dropped, kept, or folded
 * into a new mem dict. compress_context copies the list, then dispatches to a strategy. Each
 * strategy reads that copy and builds a list holding the very item objects it keeps plus the dicts
 * it makes. Every made dict comes from one MemDicts, which copies a fixed key shape and then fills
 * it. The decisions, ids, keys and texts of made records come from the agent protocol core; this
 * code reads values leniently and assembles the dicts.
 */
#include "flat/compress.hpp"

#include <span>
#include <string>
#include <vector>

#include "agent/compress.hpp"
#include "flat/lenient_values.hpp"
#include "py/host.hpp"
#include "py/record_template.hpp"
#include "text/quoted.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

using agent::MetaField;
using agent::RecordType;

using namespace agent::compress_fields;

// Returns the borrowed item at i of a list the caller holds. An item that is not a dict raises
// through throw_downcast, so each strategy refuses non-dict items only at the point where it reads
// them.
PyObject* item_dict(PyObject* items, Py_ssize_t i) {
  PyObject* d = PyList_GetItem(items, i);
  if (!PyDict_Check(d)) py::throw_downcast(d, "dict");
  return d;
}

// A missing or non-integer priority counts as agent::kDefaultPriority. lookup_or_absent makes a
// lookup that raises read as absent rather than propagate.
int64_t priority_of(PyObject* d, const HostKeys& k = host_keys()) {
  const Ref v = lookup_or_absent(d, k.meta_name(MetaField::Priority));
  return integer_value(v.get()).value_or(agent::kDefaultPriority);
}

// A type value's record type: type names written as literals are the
// interned names themselves, others are read as text.
RecordType type_of(PyObject* v, const HostKeys& k) {
  // Identity against the interned names is tried first, so literal type strings skip text
  // conversion. An equal but distinct str falls through to name parsing.
  for (size_t t = 0; t < agent::kRecordTypeCount; ++t) {
    if (v == k.type_names[t]) return static_cast<RecordType>(t);
  }
  return agent::record_type_from_name(text_or_empty(v));
}

// The step is 0 when it is absent or not an integer.
int64_t step_of(PyObject* d) {
  const Ref v = lookup(d, host_keys().step);
  return integer_value(v.get()).value_or(0);
}

// New mem dicts, each a copy of one holding the keys in their order: type,
// id, thread_id, step, then the mem fields (key, value, confidence, ttl).
std::vector<PyObject*> mem_keys() {
  // Base keys come first, then the mem schema's fields by position, so the template's order
  // matches the keys that make fills.
  const HostKeys& k = host_keys();
  std::vector<PyObject*> keys = {k.type, k.id, k.thread_id, k.step};
  for (size_t p = 0; p < agent::schema_of(RecordType::Mem).fields.size(); ++p)
    keys.push_back(k.field(RecordType::Mem, p));
  return keys;
}

class MemDicts {
 public:
  // The shape is built once per MemDicts, and each strategy makes a single MemDicts and reuses it
  // for every mem dict it emits.
  MemDicts() : shape_(mem_keys()) {}

  Ref make(std::string_view id, std::string_view thread_id, int64_t step, std::string_view key,
           std::string_view value, double confidence) const;

 private:
  py::RecordTemplate shape_;
};

// Every key set here already exists in the copied template, so setting it keeps the template's key
// order. Each value is a new object; the type is the interned mem name.
Ref MemDicts::make(std::string_view id, std::string_view thread_id, int64_t step, std::string_view key,
                   std::string_view value, double confidence) const {
  const HostKeys& k = host_keys();
  Ref d = shape_.make();
  py::dict_set(d.get(), k.type, k.type_names[static_cast<size_t>(RecordType::Mem)]);
  py::dict_set(d.get(), k.id, py::new_str(id).get());
  py::dict_set(d.get(), k.thread_id, py::new_str(thread_id).get());
  py::dict_set(d.get(), k.step, py::new_int(step).get());
  py::dict_set(d.get(), k.field(RecordType::Mem, kMemKey), py::new_str(key).get());
  py::dict_set(d.get(), k.field(RecordType::Mem, kMemValue), py::new_str(value).get());
  py::dict_set(d.get(), k.field(RecordType::Mem, kMemConfidence), py::new_float(confidence).get());
  return d;
}

// The source's meta values that are present and not None, the very objects,
// in the fixed order of the meta keys; a lookup that raises skips its key.
void copy_meta(PyObject* source, PyObject* made) {
  for (PyObject* key : host_keys().meta_names) {
    const Ref v = lookup_or_absent(source, key);
    if (v && v.get() != Py_None) py::dict_set(made, key, v.get());
  }
}

// Folds a tool record into a mem dict with an empty value and confidence 1.0. The id comes from
// the fold counter, and the key from the tool's name, or from the record's id when that name is
// missing or empty. Example: the third fold of a nameless tool with id "t7" gets folded_tool_id(3)
// and tool_result_key("t7").
Ref tool_result(const MemDicts& mems, PyObject* tool, std::string_view id, uint64_t counter) {
  const HostKeys& k = host_keys();
  const Ref thread = lookup(tool, k.thread_id);
  const int64_t step = step_of(tool);
  const Ref name = lookup(tool, k.field(RecordType::Tool, kToolName));
  std::string_view tool_name = text_or_empty(name.get());
  if (tool_name.empty()) tool_name = id;
  Ref m = mems.make(agent::folded_tool_id(counter), text_or_empty(thread.get()), step,
                    agent::tool_result_key(tool_name), {}, 1.0);
  copy_meta(tool, m.get());
  return m;
}

// Keeps a reasoning record as a mem dict. The cot type defaults to "step", the index to this
// fold's counter, and the confidence to 1.0. The text is shortened by the core's
// cut_reasoning_text.
Ref reasoning(const MemDicts& mems, PyObject* cot, uint64_t counter) {
  const HostKeys& k = host_keys();
  const Ref thread = lookup(cot, k.thread_id);
  const int64_t step = step_of(cot);
  const Ref type = lookup(cot, k.field(RecordType::Cot, kCotType));
  const Ref index = lookup(cot, k.field(RecordType::Cot, kCotIndex));
  const Ref text = lookup(cot, k.field(RecordType::Cot, kCotText));
  const Ref confidence = lookup(cot, k.field(RecordType::Cot, kCotConfidence));
  const std::string_view cot_type = text_value(type.get()).value_or("step");
  const int64_t n = integer_value(index.get()).value_or(static_cast<int64_t>(counter));
  const double c = float_value(confidence.get()).value_or(1.0);
  Ref m =
      mems.make(agent::reasoning_id(counter), text_or_empty(thread.get()), step,
                agent::reasoning_key(cot_type, n), agent::cut_reasoning_text(text_or_empty(text.get())), c);
  copy_meta(cot, m.get());
  return m;
}

// When keep_types is None, no names reach KeptTypes, which then applies its default types. The
// priority is read only if kept.keeps calls the lambda.
Ref keep_types(PyObject* items, const FlatCompressionOptions& o) {
  std::optional<std::span<const std::string>> names;
  if (o.keep_types) names.emplace(*o.keep_types);
  const agent::KeptTypes kept(names, o.keep_priority);
  Ref out = py::new_list(0);
  for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
    PyObject* d = item_dict(items, i);
    const Ref type = lookup(d, host_keys().type);
    if (kept.keeps(text_or_empty(type.get()), [d] { return priority_of(d); })) py::list_append(out.get(), d);
  }
  return out;
}

// sliding_window_older gives how many leading items fall outside the window. Those items are
// tallied per thread and replaced by one summary mem dict per thread, with confidence 0.9 and the
// thread's highest step, followed by the newer items unchanged.
Ref sliding_window(PyObject* items, const FlatCompressionOptions& o) {
  const HostKeys& k = host_keys();
  const Py_ssize_t n = PyList_Size(items);
  const auto older =
      static_cast<Py_ssize_t>(agent::sliding_window_older(static_cast<uint64_t>(n), o.window_size));
  // With nothing older, the working copy itself is returned, not a new list.
  if (older == 0) return Ref::borrow(items);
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
  // Newer items are appended as the same objects, after all the summaries.
  for (Py_ssize_t i = older; i < n; ++i) py::list_append(out.get(), PyList_GetItem(items, i));
  return out;
}

// Two passes over the same list. The first notes the id of every item whose type uses ids, so that
// decide can take into account ids that appear later in the list. The second pass drops, keeps or
// folds each item in list order.
Ref completed_sequences(PyObject* items, const FlatCompressionOptions& o) {
  const HostKeys& k = host_keys();
  const Py_ssize_t n = PyList_Size(items);
  agent::CompletedSequences decisions(o.keep_priority, o.preserve_cot);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* d = item_dict(items, i);
    const Ref type = lookup(d, k.type);
    const Ref id = lookup(d, k.id);
    const RecordType t = type_of(type.get(), k);
    if (agent::CompletedSequences::uses_id(t)) decisions.note(t, text_or_empty(id.get()));
  }

  const MemDicts mems;
  uint64_t tool_counter = 0;
  uint64_t cot_counter = 0;
  Ref out = py::new_list(0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* d = item_dict(items, i);
    const Ref type = lookup(d, k.type);
    const Ref id_value = lookup(d, k.id);
    const int64_t priority = priority_of(d, k);
    const RecordType t = type_of(type.get(), k);
    // Types that do not use ids are decided with an empty id, whatever id value they hold.
    const std::string_view id =
        agent::CompletedSequences::uses_id(t) ? text_or_empty(id_value.get()) : std::string_view();
    switch (decisions.decide(t, id, priority)) {
      case agent::CompletedSequences::Decision::Drop:
        break;
      case agent::CompletedSequences::Decision::Keep:
        py::list_append(out.get(), d);
        break;
      case agent::CompletedSequences::Decision::FoldTool:
        // Counters are incremented before the call, so the first folded tool gets 1. The tool and
        // reasoning counters run independently.
        py::list_append(out.get(), tool_result(mems, d, id, ++tool_counter).get());
        break;
      case agent::CompletedSequences::Decision::KeepReasoning:
        py::list_append(out.get(), reasoning(mems, d, ++cot_counter).get());
        break;
    }
  }
  return out;
}

}  // namespace

// An empty list returns a new empty list before the name is checked, so an unknown strategy with
// [] does not raise.
Ref compress_context(PyObject* records, const FlatCompressionOptions& o) {
  const Py_ssize_t n = PyList_Size(records);
  if (n == 0) return py::new_list(0);
  const std::optional<agent::CompressionStrategy> strategy =
      agent::compression_strategy_from_name(o.strategy);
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
