#include "flat/rows.hpp"

#include <cstring>

#include "agent/host/keys.hpp"
#include "agent/host/py_forms.hpp"
#include "agent/rows.hpp"
#include "py/convert.hpp"
#include "py/host.hpp"
#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/quoted.hpp"
#include "text/reserved.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

using agent::host_keys;
using agent::HostKeys;

constexpr char kStr = static_cast<char>(agent::FieldType::Str);
constexpr char kInt = static_cast<char>(agent::FieldType::Int);
constexpr char kBool = static_cast<char>(agent::FieldType::Bool);
constexpr char kFloat = static_cast<char>(agent::FieldType::Float);

enum class Kind : uint8_t { String, Integer, Boolean, Float };

Kind kind_of(agent::FieldType t) {
  switch (t) {
    case agent::FieldType::Int:
      return Kind::Integer;
    case agent::FieldType::Bool:
      return Kind::Boolean;
    case agent::FieldType::Float:
      return Kind::Float;
    case agent::FieldType::Str:
      break;
  }
  return Kind::String;
}

struct Column {
  PyObject* key;
  Kind kind;
};

// The columns after the type, in row order, for each type.
struct ColumnPlans {
  std::array<std::array<Column, 3 + agent::kMaxFieldCount>, agent::kRecordTypeCount> columns;
  std::array<size_t, agent::kRecordTypeCount> counts;
};

const ColumnPlans& column_plans() {
  static const ColumnPlans plans = [] {
    const HostKeys& k = host_keys();
    ColumnPlans out{};
    for (size_t t = 0; t < agent::kRecordTypeCount; ++t) {
      const agent::RecordSchema& schema = agent::kSchemas[t];
      auto& c = out.columns[t];
      c[0] = {k.id, Kind::String};
      c[1] = {k.thread_id, Kind::String};
      c[2] = {k.step, Kind::Integer};
      for (size_t p = 0; p < schema.fields.size(); ++p)
        c[3 + p] = {k.field_names[t][p], kind_of(schema.fields[p].type)};
      out.counts[t] = 3 + schema.fields.size();
    }
    return out;
  }();
  return plans;
}

// Values of one record by key. Records usually hold their columns in row
// order, so the dict's entries are walked alongside the columns: an entry
// whose key equals the column's key is the entry a lookup would find. The
// walk ends at the first entry that does not match, and as soon as the
// caller's code may have run (it can change the dict); lookups take over.
class RecordValues {
 public:
  explicit RecordValues(PyObject* dict) : dict_(dict) {}

  // Borrowed, or null when absent: valid until the caller's code next runs.
  PyObject* get(PyObject* key) {
    PyObject* v = nullptr;
    if (walk(key, v)) return v;
    v = PyDict_GetItemWithError(dict_, key);
    if (!v && PyErr_Occurred()) throw py::PythonError{};
    return v;
  }

  // The next entry's value when its key is `key`; false once the walk ended.
  bool walk(PyObject* key, PyObject*& value) {
    if (!walking_) return false;
    PyObject* k = nullptr;
    if (PyDict_Next(dict_, &pos_, &k, &value) && same_key(k, key)) return true;
    walking_ = false;
    return false;
  }

  void stop_walking() { walking_ = false; }

 private:
  // Keys are the interned column names; an exact str of the same text
  // compares equal without running any code.
  static bool same_key(PyObject* k, PyObject* key) {
    return k == key || (PyUnicode_CheckExact(k) && PyUnicode_Compare(k, key) == 0);
  }

  PyObject* dict_;
  Py_ssize_t pos_ = 0;
  bool walking_ = true;
};

// A str in a string column that has no UTF-8 form.
[[noreturn]] void throw_invalid_utf8() {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::PythonError{};
  const py::FetchedError e = py::fetch_error();
  std::string m = "Invalid UTF-8: ";
  m += py::exception_display(e.value ? e.value.get() : e.type.get());
  throw py::ValueError(std::move(m));
}

// Writes one row after another into a buffer, each column through the
// column writers that the typed rows use too.
class Writer {
 public:
  explicit Writer(agent::Buffer& out) : out_(out) {}

  void column(RecordValues& record, PyObject* key, Kind kind) {
    PyObject* v = record.get(key);
    if (!plain_column(v, kind)) other_column(record, v, kind);
  }

  // Values of the exact host types (and absent ones) run none of the
  // caller's code while they are written, so borrowed values stay valid.
  // False, with nothing written, for any other value.
  bool plain_column(PyObject* v, Kind kind) {
    if (!v || v == Py_None) {
      agent::put_null_column(out_);
      return true;
    }
    switch (kind) {
      case Kind::String:
        if (!PyUnicode_CheckExact(v)) return false;
        str_column(v);
        return true;
      case Kind::Integer:
        if (PyLong_CheckExact(v)) {
          int overflow = 0;
          const long x = PyLong_AsLongAndOverflow(v, &overflow);
          if (overflow == 0) {
            agent::put_int_column(out_, x);
            return true;
          }
        }
        return false;
      case Kind::Float:
        if (!PyFloat_CheckExact(v)) return false;
        agent::put_float_column(out_, PyFloat_AsDouble(v));
        return true;
      case Kind::Boolean:
        if (v != Py_True && v != Py_False) return false;
        agent::put_bool_column(out_, v == Py_True);
        return true;
    }
    return false;
  }

  // Any other value may run the caller's code, which can take it out of the
  // dict while it is written and change the dict's entries.
  void other_column(RecordValues& record, PyObject* v, Kind kind) {
    const Ref held = Ref::borrow(v);
    record.stop_walking();
    other_value(v, kind);
  }

  void text(std::string_view s) { out_.append(s); }

 private:
  void str_column(PyObject* v) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &size);
    if (!s) throw_invalid_utf8();
    agent::put_string_column(out_, {s, static_cast<size_t>(size)});
  }

  // The str() text of a value of another kind in an integer, boolean or
  // float column: bare, unless it holds a byte that would end its column or
  // its line, or is a reserved token that would read back as null, a boolean
  // or the empty text; the string token rules then quote it.
  void fallback_text(PyObject* v) {
    Ref holder;
    std::string text_scratch;
    const std::string_view text = str_text(v, holder, text_scratch);
    if (agent::reserved_token_value(text)) return agent::put_string_column(out_, text);
    for (const char c : text) {
      if (agent::is_quoting_byte(static_cast<unsigned char>(c))) return agent::put_string_column(out_, text);
    }
    out_.push('|');
    out_.append(text);
  }

  void other_value(PyObject* v, Kind kind) {
    switch (kind) {
      case Kind::String: {
        if (PyUnicode_Check(v)) return str_column(v);
        Ref holder;
        std::string text_scratch;
        return agent::put_string_column(out_, str_text(v, holder, text_scratch));
      }
      case Kind::Integer: {
        const long x = PyLong_AsLong(v);
        if (x != -1 || !PyErr_Occurred()) return agent::put_int_column(out_, x);
        PyErr_Clear();
        return fallback_text(v);
      }
      case Kind::Boolean:
        if (const std::optional<bool> b = py::bool_value(v)) return agent::put_bool_column(out_, *b);
        return fallback_text(v);
      case Kind::Float: {
        const double d = PyFloat_AsDouble(v);
        if (d != -1.0 || !PyErr_Occurred()) return agent::put_float_column(out_, d);
        PyErr_Clear();
        return fallback_text(v);
      }
    }
  }

  agent::Buffer& out_;
};

[[noreturn]] void throw_in_row(std::string_view what, std::string_view line, std::string_view inner) {
  std::string m(what);
  m += " in row ";
  text::append_quoted(m, line);
  m += ": ValueError: ";
  m += inner;
  throw py::ValueError(std::move(m));
}

}  // namespace

MetaColumns::MetaColumns(std::span<const std::string> names) : names_(names) {
  keys_.reserve(names.size());
  priority_.reserve(names.size());
  for (const std::string& name : names) {
    keys_.push_back(py::new_str(name));
    priority_.push_back(agent::meta_field_from_name(name) == agent::MetaField::Priority);
  }
}

std::string_view str_text(PyObject* value, Ref& holder, std::string& scratch) {
  holder = py::check(PyObject_Str(value));
  Py_ssize_t n = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(holder.get(), &n)) return {s, static_cast<size_t>(n)};
  PyErr_Clear();
  scratch.clear();
  py::append_utf8_replacing_surrogates(scratch, holder.get(), 1);
  return scratch;
}

void RowWriter::write(PyObject* record) {
  const MetaColumns& meta = meta_;
  const HostKeys& k = host_keys();
  RecordValues values(record);
  PyObject* type = values.get(k.type);
  if (!type) throw py::ValueError("Record missing 'type' field");
  size_t t = 0;
  // Type names written as literals are the interned names themselves.
  while (t < agent::kRecordTypeCount && type != k.type_names[t]) ++t;
  if (t == agent::kRecordTypeCount) {
    std::string_view type_name;
    py::convert(py::Str{}, type, type_name);
    t = static_cast<size_t>(agent::record_type_from_name(type_name));
    if (t >= agent::kRecordTypeCount) throw py::ValueError("Unknown record type: " + text::quoted(type_name));
  }

  Writer w(out_);
  w.text(agent::kSchemas[t].name);
  const ColumnPlans& plans = column_plans();
  for (size_t c = 0; c < plans.counts[t]; ++c)
    w.column(values, plans.columns[t][c].key, plans.columns[t][c].kind);
  for (size_t m = 0; m < meta.size(); ++m) {
    w.column(values, meta.key(m), meta.is_priority(m) ? Kind::Integer : Kind::String);
  }
}

Ref decode_field_token(std::string_view token, char letter, std::string& scratch) {
  const std::optional<agent::FieldView> v = agent::parse_field_token(token, letter, scratch);
  return v ? agent::field_view_to_py(*v) : Ref();
}

std::string token_error_text(std::string_view token, char letter) {
  std::string m = letter == kBool  ? "Invalid bool token: "
                  : letter == kInt ? "Invalid int token: "
                                   : "Invalid float token: ";
  text::append_quoted(m, token);
  return m;
}

Ref RowReader::decode(size_t column, std::string_view token, char letter) {
  const bool plain_string = letter != kBool && letter != kInt && letter != kFloat && token.size() > 1 &&
                            token.size() <= kRecentLength && token != text::kEmptyTextToken &&
                            !agent::is_quoted_token(token);
  if (!plain_string || column >= kRecentColumns) return decode_field_token(token, letter, scratch_);
  Recent& recent = recent_[column];
  if (recent.value && recent.token == token) return Ref::borrow(recent.value.get());
  Ref value = py::new_str(token);
  recent.token.assign(token);
  recent.value = Ref::borrow(value.get());
  return value;
}

namespace {

constexpr agent::RowReadTexts kRowTexts = {
    .empty_row = "Empty row",
    .unknown_type = "Unknown record type: ",
    .count_mismatch = "Row type ",
    .required_null = "Required field ",
    .count_row_sep = ": ",
    .required_row_sep = " in row ",
};

}  // namespace

// This reader's values: a new dict of the type's template, each column's
// value a host object set under its key as it is read, and this reader's
// refusals thrown as they come.
class RowReader::Sink {
 public:
  Sink(RowReader& reader, std::string_view line) : reader_(reader), line_(line) {}

  std::optional<agent::AgentError> common(agent::RecordType t, std::string_view id,
                                          std::string_view thread_id, std::string_view step) {
    const HostKeys& k = host_keys();
    const size_t index = static_cast<size_t>(t);
    std::optional<py::RecordTemplate>& shape = reader_.templates_[index];
    if (!shape) {
      const agent::RecordSchema& schema = agent::schema_of(t);
      std::vector<PyObject*> order = {k.type, k.id, k.thread_id, k.step};
      for (size_t p = 0; p < schema.fields.size(); ++p) order.push_back(k.field(t, p));
      for (size_t m = 0; m < reader_.meta_.size(); ++m) order.push_back(reader_.meta_.key(m));
      shape.emplace(order);
    }
    type_ = t;
    record_ = shape->make();
    py::dict_set(record_.get(), k.type, k.type_names[index]);
    const std::string_view tokens[3] = {id, thread_id, step};
    PyObject* const keys[3] = {k.id, k.thread_id, k.step};
    for (size_t c = 0; c < 3; ++c) {
      const char letter = c == 2 ? kInt : kStr;
      Ref v = reader_.decode(1 + c, tokens[c], letter);
      if (!v) throw_in_row("Common field error", line_, token_error_text(tokens[c], letter));
      py::dict_set(record_.get(), keys[c], v.get());
    }
    return std::nullopt;
  }

  std::optional<agent::AgentError> field(size_t position, size_t column, const agent::FieldSpec& spec,
                                         std::string_view token) {
    const char letter = static_cast<char>(spec.type);
    Ref v = reader_.decode(column, token, letter);
    if (!v) {
      std::string what = "Field ";
      text::append_quoted(what, spec.name);
      what += " (type=";
      what += letter;
      what += ") error";
      throw_in_row(what, line_, token_error_text(token, letter));
    }
    py::dict_set(record_.get(), host_keys().field(type_, position), v.get());
    return std::nullopt;
  }

  std::optional<agent::AgentError> meta(size_t k, size_t column, std::string_view token) {
    const char letter = reader_.meta_.is_priority(k) ? kInt : kStr;
    Ref v = reader_.decode(column, token, letter);
    if (!v) throw py::ValueError(token_error_text(token, letter));
    py::dict_set(record_.get(), reader_.meta_.key(k), v.get());
    return std::nullopt;
  }

  std::optional<agent::AgentError> finish() { return std::nullopt; }

  Ref take() { return std::move(record_); }

 private:
  RowReader& reader_;
  std::string_view line_;
  agent::RecordType type_ = agent::RecordType::Unknown;
  Ref record_;
};

Ref RowReader::read(std::string_view line) {
  Sink sink(*this, line);
  if (std::optional<agent::AgentError> e = agent::read_row(line, meta_.size(), kRowTexts, columns_, sink)) {
    throw py::ValueError(std::move(e->message));
  }
  return sink.take();
}

}  // namespace keldo::flat
