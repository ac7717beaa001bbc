#include "agent/host/py_forms.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/host/keys.hpp"
#include "py/convert.hpp"
#include "py/host.hpp"

namespace keldo::agent {
namespace {

using py::Ref;

// integer only where long has 64 bits.
static_assert(sizeof(long) == sizeof(int64_t));

using py::integer_value;
using py::lookup;
using py::lookup_or_absent;
using py::text_value;

// A record dict's keys in order, and a dict of them whose every value is
// None: record dicts are copies of it, made at their final size, whose values
// are then replaced.
struct RecordShape {
  std::array<PyObject*, 6> keys;
  PyObject* record_template;
};

const RecordShape& record_shape() {
  static const RecordShape shape = [] {
    const HostKeys& k = host_keys();
    RecordShape out{{k.type, k.id, k.thread_id, k.step, k.fields, k.meta}, nullptr};
    Ref d = py::new_dict();
    for (PyObject* key : out.keys) py::dict_set(d.get(), key, Py_None);
    out.record_template = d.release();
    return out;
  }();
  return shape;
}

std::optional<std::string> lenient_owned_str(PyObject* v) {
  const std::optional<std::string_view> s = text_value(v);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// One field item. A str's text is a view into the item's UTF-8, so the item
// must stay held while the view is used.
FieldView read_field(PyObject* value) {
  // The exact built-in types first: for them the general order below gives
  // the same result without raising and discarding host errors.
  if (value == Py_None) return FieldView::null();
  if (value == Py_True || value == Py_False) return FieldView::of_bool(value == Py_True);
  if (PyUnicode_CheckExact(value)) return FieldView::of_text(py::utf8(value));
  if (PyFloat_CheckExact(value)) return FieldView::of_float(PyFloat_AsDouble(value));

  if (!PyLong_CheckExact(value)) {
    if (const std::optional<bool> b = py::bool_value(value)) return FieldView::of_bool(*b);
  }
  const long i = PyLong_AsLong(value);
  if (i != -1 || !PyErr_Occurred()) return FieldView::of_int(i);
  PyErr_Clear();
  const double d = PyFloat_AsDouble(value);
  if (d != -1.0 || !PyErr_Occurred()) return FieldView::of_float(d);
  PyErr_Clear();
  if (PyUnicode_Check(value)) return FieldView::of_text(py::utf8(value));
  throw py::ValueError("unsupported field type");
}

// The meta values of a record dict, with the str objects their texts view.
struct HeldMeta {
  std::array<Ref, 3> held;
  MetaView view;
};

// The values under `names` among a dict's entries, found in one walk over
// them instead of one lookup per name; null for an absent name. Only when
// every key of the dict is an exact str, so that lookups could not have run
// user code (a key's __eq__) either; false otherwise, or when a key equals
// one of the names without being the same object, and the caller looks the
// names up instead. The values are borrowed: valid until user code runs.
template <size_t N>
bool walk_entries(PyObject* dict, const std::array<PyObject*, N>& names, std::array<PyObject*, N>& values) {
  values.fill(nullptr);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    size_t j = 0;
    while (j < N && key != names[j]) ++j;
    if (j < N) {
      values[j] = value;
      continue;
    }
    if (!PyUnicode_CheckExact(key)) return false;
    for (PyObject* name : names) {
      if (PyUnicode_Compare(key, name) == 0) return false;
    }
  }
  return true;
}

// Values whose conversion runs no user code.
bool is_plain_value(PyObject* v) {
  return v == Py_None || v == Py_True || v == Py_False || PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) ||
         PyLong_CheckExact(v);
}

void read_meta(PyObject* meta, HeldMeta& out) {
  const HostKeys& k = host_keys();
  std::optional<std::string_view>* texts[3] = {&out.view.parent_id, &out.view.from_agent, &out.view.to_agent};
  std::array<PyObject*, 4> found;
  // Only the priority's conversion can run user code, and it comes last.
  const bool walked = walk_entries(meta, k.meta_names, found);
  for (size_t m = 0; m < 3; ++m) {
    out.held[m] = walked ? Ref::borrow(found[m]) : lookup_or_absent(meta, k.meta_names[m]);
    *texts[m] = text_value(out.held[m].get());
  }
  Ref v = walked ? Ref::borrow(found[3]) : lookup_or_absent(meta, k.meta_names[3]);
  out.view.priority = integer_value(v.get());
}

// A required str entry of a record dict.
std::string_view required_str(Ref value, const char* missing, Ref& held) {
  held = std::move(value);
  if (!held) throw py::ValueError(missing);
  std::string_view s;
  py::convert(py::Str{}, held.get(), s);
  return s;
}

// The one statement of how a record dict is read: its parts go to the
// visitor in row order as they are read. Each key is looked up when it is
// needed, after the conversions before it, which may run user code that
// changes the dict; the values found by one walk over the entries stand in
// for the lookups until such code may have run.
void visit_record_dict(PyObject* dict, RecordVisitor& visitor) {
  const HostKeys& k = host_keys();
  enum { kType, kId, kThreadId, kStep, kFields, kMeta };
  std::array<PyObject*, 6> found;
  bool walked = walk_entries(dict, record_shape().keys, found);
  const auto get = [&](size_t at) {
    return walked ? Ref::borrow(found[at]) : lookup(dict, record_shape().keys[at]);
  };

  RecordType type;
  {
    Ref value = get(kType);
    if (!value) throw py::ValueError("missing 'type'");
    std::string_view name;
    py::convert(py::Str{}, value.get(), name);
    type = record_type_from_name(name);
    if (!is_record_type(type)) throw py::ValueError("unknown record type: " + std::string(name));
  }
  Ref id_value;
  Ref thread_value;
  const std::string_view id = required_str(get(kId), "missing 'id'", id_value);
  const std::string_view thread_id = required_str(get(kThreadId), "missing 'thread_id'", thread_value);
  int64_t step;
  {
    Ref value = get(kStep);
    if (!value) throw py::ValueError("missing 'step'");
    walked = walked && PyLong_Check(value.get());
    const long x = PyLong_AsLong(value.get());
    if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
    step = x;
  }
  visitor.common(type, id, thread_id, step);
  {
    Ref fields = get(kFields);
    if (!fields) throw py::ValueError("missing 'fields'");
    PyObject* list = fields.get();
    if (!PyList_Check(list)) throw py::ValueError("'fields' must be a list");
    // The length is read again at every step: conversions may change the list.
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(list, i));
      walked = walked && is_plain_value(item.get());
      visitor.field(read_field(item.get()));
    }
  }
  Ref meta_value;
  if (walked) {
    meta_value = Ref::borrow(found[kMeta]);
  } else {
    meta_value = lookup_or_absent(dict, k.meta);
  }
  // An empty dict holds none of the four: no lookup is needed, and most
  // records' meta is empty, so none of the values is even set up.
  if (meta_value && PyDict_Check(meta_value.get()) && PyDict_Size(meta_value.get()) > 0) {
    HeldMeta meta;
    read_meta(meta_value.get(), meta);
    visitor.meta(meta.view);
    return;
  }
  static const MetaView kNoMeta;
  visitor.meta(kNoMeta);
}

// Items by position up to the list's current length, each held while read.
template <class Fn>
void for_each_record_item(PyObject* list, Fn&& fn) {
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(item.get())) throw py::ValueError("each record must be a dict");
    fn(item.get());
  }
}

Ref new_str(std::string_view s) { return py::new_str(s); }

void set_optional_str(PyObject* d, PyObject* key, const std::optional<std::string>& v) {
  if (!v) return;
  Ref s = new_str(*v);
  py::dict_set(d, key, s.get());
}

void set_optional_int(PyObject* d, PyObject* key, std::optional<int64_t> v) {
  if (!v) return;
  Ref i = py::new_int(*v);
  py::dict_set(d, key, i.get());
}

}  // namespace

FieldValue field_value_from_py(PyObject* value) { return read_field(value).to_value(); }

AgentRecord record_from_dict(PyObject* dict) {
  RecordBuilder builder;
  visit_record_dict(dict, builder);
  return std::move(builder.record);
}

std::vector<AgentRecord> records_from_list(PyObject* list) {
  std::vector<AgentRecord> records;
  // The list may hold many references to a few dicts: room for a bounded
  // number of records first, growing past it as they are read.
  records.reserve(std::min<size_t>(static_cast<size_t>(PyList_Size(list)), size_t{1} << 16));
  for_each_record_item(list, [&](PyObject* dict) { records.push_back(record_from_dict(dict)); });
  return records;
}

void write_record_row(Buffer& out, PyObject* dict, std::span<const std::string> meta_names) {
  RowWriter writer(out, meta_names);
  visit_record_dict(dict, writer);
}

uint64_t write_record_rows(Buffer& out, PyObject* list, std::span<const std::string> meta_names) {
  RowWriter writer(out, meta_names);
  uint64_t count = 0;
  for_each_record_item(list, [&](PyObject* dict) {
    visit_record_dict(dict, writer);
    out.push('\n');
    ++count;
  });
  return count;
}

PayloadHeader header_from_dict(PyObject* dict) {
  const HostKeys& k = host_keys();
  PayloadHeader header;
  for_each_header_value(
      [&](HeaderKey key, auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        Ref v = lookup_or_absent(dict, k.header_key(key));
        if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
          field = lenient_owned_str(v.get());
        } else if constexpr (std::is_same_v<Field, std::optional<int64_t>>) {
          field = integer_value(v.get());
        } else if (v) {
          try {
            std::vector<std::string> names;
            py::convert(py::StrSeq{}, v.get(), names);
            field = std::move(names);
          } catch (const py::Error&) {
          } catch (const py::PythonError&) {
            PyErr_Clear();
          }
        }
      },
      header);
  if (Ref v = lookup_or_absent(dict, k.header_key(HeaderKey::Records))) {
    try {
      uint64_t n = 0;
      py::convert(py::U64{}, v.get(), n);
      header.record_count = n;
    } catch (const py::Error&) {
    } catch (const py::PythonError&) {
      PyErr_Clear();
    }
  }
  return header;
}

Ref field_view_to_py(const FieldView& v) {
  switch (v.kind) {
    case FieldKind::Null:
      return py::none();
    case FieldKind::Bool:
      return py::new_bool(v.boolean);
    case FieldKind::Int:
      return py::new_int(v.integer);
    case FieldKind::Float:
      return py::new_float(v.real);
    case FieldKind::Str:
      break;
  }
  return new_str(v.text);
}

RecordDictMaker::RecordDictMaker(PyObject* list, bool share_short_texts)
    : list_(list), share_(share_short_texts) {}

RecordDictMaker::~RecordDictMaker() = default;

Ref RecordDictMaker::short_str(std::string_view s) {
  if (!share_ || s.empty() || s.size() > kShort) return py::new_str(s);
  if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
  // The first and the last eight bytes (four, or each byte, for shorter
  // texts), overlapping: enough to tell the repeated short texts apart.
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else {
    for (size_t i = 0; i < n; ++i) a = a << 8 | static_cast<unsigned char>(p[i]);
  }
  uint64_t h = (a * 0x9e3779b97f4a7c15u) ^ (b * 0xc2b2ae3d27d4eb4fu) ^ n;
  h ^= h >> 31;
  Slot& slot = slots_[(h ^ (h >> 17)) & (kSlots - 1)];
  if (slot.str && slot.length == s.size() && std::memcmp(slot.bytes, s.data(), s.size()) == 0) {
    return Ref::borrow(slot.str.get());
  }
  Ref made = py::new_str(s);
  slot.str = Ref::borrow(made.get());
  slot.length = static_cast<uint8_t>(s.size());
  std::memcpy(slot.bytes, s.data(), s.size());
  return made;
}

void RecordDictMaker::common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) {
  const HostKeys& k = host_keys();
  fields_.clear();
  current_ = py::check(PyDict_Copy(record_shape().record_template));
  PyObject* dict = current_.get();
  py::dict_set(dict, k.type, k.type_names[static_cast<size_t>(type)]);
  py::dict_set(dict, k.id, new_str(id).get());
  py::dict_set(dict, k.thread_id, short_str(thread_id).get());
  py::dict_set(dict, k.step, py::new_int(step).get());
}

void RecordDictMaker::field(const FieldView& value) {
  fields_.push_back(value.kind == FieldKind::Str ? short_str(value.text) : field_view_to_py(value));
}

void RecordDictMaker::meta(const MetaView& meta) {
  const HostKeys& k = host_keys();
  PyObject* dict = current_.get();
  {
    const Ref fields = py::list_of(std::move(fields_));
    py::dict_set(dict, k.fields, fields.get());
  }
  Ref m = py::new_dict();
  const std::optional<std::string_view>* texts[3] = {&meta.parent_id, &meta.from_agent, &meta.to_agent};
  for (size_t i = 0; i < 3; ++i) {
    if (*texts[i]) py::dict_set(m.get(), k.meta_names[i], new_str(**texts[i]).get());
  }
  if (meta.priority) py::dict_set(m.get(), k.meta_names[3], py::new_int(*meta.priority).get());
  py::dict_set(dict, k.meta, m.get());
  if (list_) {
    py::list_append(list_, dict);
    current_.reset();
  }
}

Ref RecordDictMaker::make(const AgentRecord& record) {
  PyObject* list = list_;
  list_ = nullptr;
  try {
    visit_record(record, *this);
  } catch (...) {
    list_ = list;
    throw;
  }
  list_ = list;
  return std::move(current_);
}

Ref record_to_dict(const AgentRecord& record) {
  RecordDictMaker maker(nullptr, false);
  return maker.make(record);
}

Ref records_to_list(std::span<const AgentRecord> records) {
  Ref list = py::new_list(0);
  RecordDictMaker maker(list.get());
  for (const AgentRecord& record : records) visit_record(record, maker);
  return list;
}

Ref header_to_dict(const PayloadHeader& header) {
  const HostKeys& k = host_keys();
  Ref d = py::new_dict();
  PyObject* dict = d.get();
  for_each_header_value(
      [&](HeaderKey key, const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
          set_optional_str(dict, k.header_key(key), field);
        } else if constexpr (std::is_same_v<Field, std::optional<int64_t>>) {
          set_optional_int(dict, k.header_key(key), field);
        } else if (!field.empty()) {
          std::vector<Ref> items;
          items.reserve(field.size());
          for (const std::string& name : field) items.push_back(new_str(name));
          py::dict_set(dict, k.header_key(key), py::list_of(std::move(items)).get());
        }
      },
      header);
  Ref count = py::new_uint(header.record_count);
  py::dict_set(dict, k.header_key(HeaderKey::Records), count.get());
  return d;
}

Ref payload_to_dict(const PayloadHeader& header, PyObject* records_list) {
  const HostKeys& k = host_keys();
  Ref h = header_to_dict(header);
  Ref d = py::new_dict();
  py::dict_set(d.get(), k.header, h.get());
  py::dict_set(d.get(), k.records, records_list);
  return d;
}

Ref payload_to_dict(const AgentPayload& payload) {
  Ref records = records_to_list(payload.records);
  return payload_to_dict(payload.header, records.get());
}

}  // namespace keldo::agent
