#include "flat/rows.hpp"

#include "agent/fields.hpp"
#include "py/convert.hpp"
#include "py/host.hpp"
#include "text/text.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

constexpr size_t kMaxFields = 5;

// Host keys of the columns, made once per process: the record dicts of
// every call share them, and their hashes are computed once.
struct Keys {
  PyObject* type;
  PyObject* id;
  PyObject* thread_id;
  PyObject* step;
  std::array<PyObject*, agent::kRecordTypeCount> type_names;
  std::array<std::array<PyObject*, kMaxFields>, agent::kRecordTypeCount> fields;
};

PyObject* interned(std::string_view s) {
  PyObject* o = py::new_str(s).release();
  PyUnicode_InternInPlace(&o);
  return o;
}

const Keys& keys() {
  static const Keys k = [] {
    Keys out{};
    out.type = interned("type");
    out.id = interned("id");
    out.thread_id = interned("thread_id");
    out.step = interned("step");
    for (size_t t = 0; t < agent::kRecordTypeCount; ++t) {
      const agent::RecordSchema& schema = agent::kSchemas[t];
      out.type_names[t] = interned(schema.name);
      for (size_t p = 0; p < schema.fields.size(); ++p) out.fields[t][p] = interned(schema.fields[p].name);
    }
    return out;
  }();
  return k;
}

enum class Kind { String, Integer, Boolean, Float };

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

// The dict's own entry for key, held strongly: the caller's code run by later
// lookups or conversions may remove it from the dict.
Ref lookup(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v) {
    if (PyErr_Occurred()) throw py::PythonError{};
    return {};
  }
  return Ref::borrow(v);
}

// A str in a string column that has no UTF-8 form.
[[noreturn]] void throw_invalid_utf8() {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::PythonError{};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  Ref type_ref(type), value_ref(value), trace_ref(trace);
  std::string m = "Invalid UTF-8: ";
  m += py::exception_display(value_ref ? value_ref.get() : type_ref.get());
  throw py::ValueError(std::move(m));
}

// The str() text of a value of another kind in an integer, boolean or float
// column: bare, unless it holds a byte that would end its column or its line,
// which the string token rules then quote.
void append_fallback_text(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (agent::is_quoting_byte(static_cast<unsigned char>(c))) {
      agent::encode_string_field(out, text);
      return;
    }
  }
  out.append(text);
}

void append_str_fallback(std::string& out, PyObject* v) {
  Ref holder;
  std::string scratch;
  append_fallback_text(out, str_text(v, holder, scratch));
}

void write_value(std::string& out, PyObject* v, Kind kind) {
  if (!v || v == Py_None) {
    out.push_back('N');
    return;
  }
  switch (kind) {
    case Kind::String: {
      if (PyUnicode_Check(v)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v, &n);
        if (!s) throw_invalid_utf8();
        agent::encode_string_field(out, {s, static_cast<size_t>(n)});
      } else {
        Ref holder;
        std::string scratch;
        agent::encode_string_field(out, str_text(v, holder, scratch));
      }
      return;
    }
    case Kind::Integer: {
      const long x = PyLong_AsLong(v);
      if (x == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        append_str_fallback(out, v);
      } else {
        text::append_i64(out, x);
      }
      return;
    }
    case Kind::Boolean: {
      if (v == Py_True || v == Py_False) {
        out.push_back(v == Py_True ? 'T' : 'F');
        return;
      }
      if (py::is_numpy_bool(v)) {
        try {
          out.push_back(py::as_bool(v) ? 'T' : 'F');
          return;
        } catch (const py::Error&) {
        } catch (const py::PythonError&) {
        }
        PyErr_Clear();
      }
      append_str_fallback(out, v);
      return;
    }
    case Kind::Float: {
      const double d = PyFloat_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        append_str_fallback(out, v);
      } else {
        agent::encode_field_value(out, agent::FieldValue::real(d));
      }
      return;
    }
  }
}

void write_column(std::string& out, PyObject* record, PyObject* key, Kind kind) {
  out.push_back('|');
  Ref v = lookup(record, key);
  write_value(out, v.get(), kind);
}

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
    priority_.push_back(name == "priority");
  }
}

std::string_view str_text(PyObject* value, Ref& holder, std::string& scratch) {
  holder = py::check(PyObject_Str(value));
  Py_ssize_t n = 0;
  if (const char* s = PyUnicode_AsUTF8AndSize(holder.get(), &n)) return {s, static_cast<size_t>(n)};
  PyErr_Clear();
  // Only lone surrogates stop UTF-8; "surrogatepass" writes each as the three
  // bytes ED A0..BF xx, which are then replaced by U+FFFD.
  Ref bytes = py::check(PyUnicode_AsEncodedString(holder.get(), "utf-8", "surrogatepass"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  py::check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  const std::string_view raw(data, static_cast<size_t>(size));
  scratch.clear();
  scratch.reserve(raw.size());
  size_t run = 0;
  for (size_t i = 0; i + 2 < raw.size();) {
    const auto b0 = static_cast<unsigned char>(raw[i]);
    const auto b1 = static_cast<unsigned char>(raw[i + 1]);
    if (b0 == 0xED && b1 >= 0xA0) {
      scratch.append(raw.data() + run, i - run);
      scratch.append("\xEF\xBF\xBD");
      i += 3;
      run = i;
    } else {
      ++i;
    }
  }
  scratch.append(raw.data() + run, raw.size() - run);
  return scratch;
}

void encode_record_row(std::string& out, PyObject* record, const MetaColumns& meta) {
  const Keys& k = keys();
  Ref type = lookup(record, k.type);
  if (!type) throw py::ValueError("Record missing 'type' field");
  std::string_view type_name;
  py::convert(py::Str{}, type.get(), type_name);
  const agent::RecordType t = agent::record_type_from_name(type_name);
  if (!agent::is_record_type(t)) throw py::ValueError("Unknown record type: " + text::quoted(type_name));
  out.append(type_name);
  type.reset();

  write_column(out, record, k.id, Kind::String);
  write_column(out, record, k.thread_id, Kind::String);
  write_column(out, record, k.step, Kind::Integer);
  const agent::RecordSchema& schema = agent::schema_of(t);
  const size_t index = static_cast<size_t>(t);
  for (size_t p = 0; p < schema.fields.size(); ++p) {
    write_column(out, record, k.fields[index][p], kind_of(schema.fields[p].type));
  }
  for (size_t m = 0; m < meta.size(); ++m) {
    write_column(out, record, meta.key(m), meta.is_priority(m) ? Kind::Integer : Kind::String);
  }
}

Ref decode_field_token(std::string_view token, char letter, std::string& scratch) {
  if (token.size() == 1) {
    switch (token[0]) {
      case 'T':
        return Ref::borrow(Py_True);
      case 'F':
        return Ref::borrow(Py_False);
      case 'N':
        return py::none();
      default:
        break;
    }
  } else if (token == "$0=") {
    return py::new_str({});
  } else if (agent::is_quoted_token(token)) {
    scratch.clear();
    agent::append_unquoted(scratch, token.substr(1, token.size() - 2));
    return py::new_str(scratch);
  }
  switch (letter) {
    case 'b':
      return {};
    case 'd':
      if (const std::optional<int64_t> i = text::parse_i64(token)) return py::new_int(*i);
      return {};
    case 'f':
      if (const std::optional<double> d = agent::parse_float_token(token)) return py::new_float(*d);
      return {};
    default:
      return py::new_str(token);
  }
}

std::string token_error_text(std::string_view token, char letter) {
  std::string m = letter == 'b' ? "Invalid bool token: " : letter == 'd' ? "Invalid int token: " : "Invalid float token: ";
  text::append_quoted(m, token);
  return m;
}

Ref RowReader::read(std::string_view line) {
  const Keys& k = keys();
  agent::split_row_fields(line, columns_);
  if (columns_.size() == 1 && columns_[0].empty()) throw py::ValueError("Empty row");
  const std::string_view type_name = columns_[0];
  const agent::RecordType t = agent::record_type_from_name(type_name);
  if (!agent::is_record_type(t)) throw py::ValueError("Unknown record type: " + text::quoted(type_name));
  const agent::RecordSchema& schema = agent::schema_of(t);
  const size_t meta_start = schema.columns_before_meta();
  const size_t expected = meta_start + meta_.size();
  if (columns_.size() != expected) {
    std::string m = "Row type ";
    text::append_quoted(m, type_name);
    m += " expects ";
    text::append_u64(m, expected);
    m += " fields, got ";
    text::append_u64(m, columns_.size());
    m += ": ";
    text::append_quoted(m, line);
    throw py::ValueError(std::move(m));
  }

  const size_t index = static_cast<size_t>(t);
  std::optional<columnar::RecordTemplate>& shape = templates_[index];
  if (!shape) {
    std::vector<PyObject*> order = {k.type, k.id, k.thread_id, k.step};
    for (size_t p = 0; p < schema.fields.size(); ++p) order.push_back(k.fields[index][p]);
    for (size_t m = 0; m < meta_.size(); ++m) order.push_back(meta_.key(m));
    shape.emplace(order);
  }
  Ref record = shape->make();
  PyObject* d = record.get();
  py::dict_set(d, k.type, k.type_names[index]);

  PyObject* const common[3] = {k.id, k.thread_id, k.step};
  for (size_t c = 0; c < 3; ++c) {
    const char letter = c == 2 ? 'd' : 's';
    Ref v = decode_field_token(columns_[1 + c], letter, scratch_);
    if (!v) throw_in_row("Common field error", line, token_error_text(columns_[1 + c], letter));
    py::dict_set(d, common[c], v.get());
  }

  for (size_t p = 0; p < schema.fields.size(); ++p) {
    const agent::FieldSpec& spec = schema.fields[p];
    const std::string_view token = columns_[4 + p];
    if (spec.required && token == "N") {
      std::string m = "Required field ";
      text::append_quoted(m, spec.name);
      m += " is null in row ";
      text::append_quoted(m, line);
      throw py::ValueError(std::move(m));
    }
    const char letter = static_cast<char>(spec.type);
    Ref v = decode_field_token(token, letter, scratch_);
    if (!v) {
      std::string what = "Field ";
      text::append_quoted(what, spec.name);
      what += " (type=";
      what += letter;
      what += ") error";
      throw_in_row(what, line, token_error_text(token, letter));
    }
    py::dict_set(d, k.fields[index][p], v.get());
  }

  for (size_t m = 0; m < meta_.size(); ++m) {
    const std::string_view token = columns_[meta_start + m];
    const char letter = meta_.is_priority(m) ? 'd' : 's';
    Ref v = decode_field_token(token, letter, scratch_);
    if (!v) throw py::ValueError(token_error_text(token, letter));
    py::dict_set(d, meta_.key(m), v.get());
  }
  return record;
}

}  // namespace keldo::flat
