#include "columnar/host/llm_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "columnar/read_limits.hpp"
#include "columnar/scratch.hpp"
#include "py/host.hpp"
#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/float_text.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

using py::Ref;

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\n\r\",:[]{|}")) t[c] = true;
  return t;
}();

enum class Kind : uint8_t { Unset, Null, Bool, Int, Float, Str, Mixed };

char kind_letter(Kind k) {
  switch (k) {
    case Kind::Bool:
      return 'b';
    case Kind::Int:
      return 'd';
    case Kind::Float:
      return 'f';
    case Kind::Str:
      return 's';
    case Kind::Mixed:
      return 'm';
    default:
      return 'n';
  }
}

Kind fold(Kind column, Kind value) {
  if (column == Kind::Unset || column == Kind::Null) return value;
  if (column == Kind::Mixed || column == value) return column;
  return Kind::Mixed;
}

// Values whose token needs no host code and cannot lead to any.
bool is_plain(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || v == Py_None || t == &PyBool_Type;
}

// Counts the calls that may run host code (str() of objects, lookups that
// compare keys): values read earlier stay valid while the count stays put.
// Calls hold the interpreter lock, so one count for all threads only errs
// on the safe side.
uint64_t host_code_runs = 0;

// The output text written in place: the string is kept longer than the text
// and the values are written straight into the room past its end.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), at_(s.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Room for n bytes at the end of the text.
  [[gnu::always_inline]] char* room(size_t n) {
    if (s_.size() - at_ < n) grow(n);
    return s_.data() + at_;
  }
  [[gnu::always_inline]] void done(const char* end) { at_ = static_cast<size_t>(end - s_.data()); }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++at_;
  }
  [[gnu::always_inline]] void put(std::string_view v) {
    if (v.size() > 256) return put_long(v);
    std::memcpy(room(v.size()), v.data(), v.size());
    at_ += v.size();
  }
  [[gnu::always_inline]] Sink& operator+=(char c) {
    put(c);
    return *this;
  }
  [[gnu::always_inline]] Sink& operator+=(std::string_view v) {
    put(v);
    return *this;
  }
  size_t size() const { return at_; }
  void reserve(size_t n) { s_.reserve(n); }
  char* at(size_t pos) { return s_.data() + pos; }
  // Cuts the string to the text.
  void finish() { s_.resize(at_); }

 private:
  // The string's own capacity doubles; the room added is filled a step at a time.
  // Long texts are appended: the room is not filled first.
  [[gnu::noinline]] void put_long(std::string_view v) {
    s_.replace(at_, s_.size() - at_, v);
    at_ = s_.size();
  }
  [[gnu::noinline]] void grow(size_t n) { s_.resize(at_ + std::max<size_t>(n, 512)); }
  std::string& s_;
  size_t at_;
};

void write_float(Sink& out, double v) { out.done(text::write_float(out.room(text::kFloatRoom), v)); }

void write_text(Sink& out, std::string_view s) {
  if (s.empty()) {
    out += text::kEmptyTextToken;
  } else if (!value_needs_quoting(s)) {
    out += s;
  } else {
    out += '"';
    size_t start = 0;
    for (size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', q + 1)) {
      out += s.substr(start, q + 1 - start);
      out += '"';
      start = q + 1;
    }
    out += s.substr(start);
    out += '"';
  }
}

// str() of an object as UTF-8; each lone surrogate becomes three U+FFFD.
std::string object_text(PyObject* v) {
  ++host_code_runs;
  Ref s = py::check(PyObject_Str(v));
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(p, static_cast<size_t>(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::PythonError{};
  PyErr_Clear();
  Ref bytes = py::check(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass"));
  char* b = nullptr;
  Py_ssize_t len = 0;
  py::check_status(PyBytes_AsStringAndSize(bytes.get(), &b, &len));
  std::string out;
  out.reserve(static_cast<size_t>(len) * 3);
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  for (Py_ssize_t i = 0; i < len;) {
    if (u[i] == 0xED && i + 2 < len && u[i + 1] >= 0xA0) {
      for (int k = 0; k < 3; ++k) out += "\xEF\xBF\xBD";
      i += 3;
    } else {
      out += static_cast<char>(u[i]);
      ++i;
    }
  }
  return out;
}

[[noreturn]] void too_deep() {
  throw py::Error{PyExc_RecursionError, "maximum recursion depth exceeded while encoding an LLM value"};
}

Kind write_value(Sink& out, PyObject* v, int level);

// Digits of an int of any size; str() of ints beyond 64 bits.
void write_int(Sink& out, PyObject* v) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
  if (overflow) {
    out += object_text(v);
  } else {
    char* w = out.room(24);
    out.done(std::to_chars(w, w + 24, x).ptr);
  }
}

void write_dict(Sink& out, PyObject* d, int level) {
  const Py_ssize_t size = PyDict_Size(d);
  if (size == 0) {
    out += "{}";
    return;
  }
  if (level > kMaxNesting) too_deep();
  out += '{';
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject *k = nullptr, *v = nullptr;
  for (;;) {
    if (PyDict_Size(d) != size) throw py::InternalFailure{"dictionary changed size during iteration"};
    const Py_ssize_t at = pos;
    if (!PyDict_Next(d, &pos, &k, &v)) break;
    if (++seen > size) throw py::InternalFailure{"dictionary keys changed during iteration"};
    if (seen > 1) out += ',';
    if (is_plain(k) && is_plain(v)) {
      write_value(out, k, level + 1);
      out += ':';
      write_value(out, v, level + 1);
      continue;
    }
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    write_value(out, key.get(), level + 1);
    out += ':';
    write_value(out, value.get(), level + 1);
    Py_ssize_t again = at;
    PyObject *k2 = nullptr, *v2 = nullptr;
    if (PyDict_Size(d) != size) throw py::InternalFailure{"dictionary changed size during iteration"};
    if (!PyDict_Next(d, &again, &k2, &v2) || k2 != key.get())
      throw py::InternalFailure{"dictionary keys changed during iteration"};
  }
  out += '}';
}

void write_list(Sink& out, PyObject* list, int level) {
  const Py_ssize_t start = PyList_Size(list);
  if (start == 0) {
    out += "[]";
    return;
  }
  if (level > kMaxNesting) too_deep();
  out += '[';
  // Numbers run no host code: the size is read again only after other items.
  Py_ssize_t size = start;
  for (Py_ssize_t i = 0; i < start && i < size; ++i) {
    if (i) out += '|';
    PyObject* v = PyList_GetItem(list, i);
    PyTypeObject* type = Py_TYPE(v);
    if (type == &PyFloat_Type) {
      write_float(out, PyFloat_AsDouble(v));
    } else if (type == &PyLong_Type) {
      write_int(out, v);
    } else {
      Ref item = Ref::borrow(v);
      write_value(out, item.get(), level + 1);
      size = PyList_Size(list);
    }
  }
  out += ']';
}

// The token of one value; returns the value's kind for the column fold.
Kind write_value(Sink& out, PyObject* v, int level) {
  PyTypeObject* type = Py_TYPE(v);
  // Exact types first: in the stable interface the subtype checks are calls.
  if (type == &PyUnicode_Type) {
    write_text(out, py::utf8(v));
    return Kind::Str;
  }
  if (type == &PyLong_Type) {
    write_int(out, v);
    return Kind::Int;
  }
  if (type == &PyFloat_Type) {
    write_float(out, PyFloat_AsDouble(v));
    return Kind::Float;
  }
  if (v == Py_None) {
    out += text::kNullChar;
    return Kind::Null;
  }
  if (type == &PyBool_Type) {
    out += v == Py_True ? text::kTrueChar : text::kFalseChar;
    return Kind::Bool;
  }
  if (type == &PyList_Type) {
    write_list(out, v, level);
    return Kind::Mixed;
  }
  if (type == &PyDict_Type) {
    write_dict(out, v, level);
    return Kind::Mixed;
  }
  if (PyLong_Check(v)) {
    write_int(out, v);
    return Kind::Int;
  }
  if (PyFloat_Check(v)) {
    write_float(out, PyFloat_AsDouble(v));
    return Kind::Float;
  }
  if (PyUnicode_Check(v)) {
    write_text(out, py::utf8(v));
    return Kind::Str;
  }
  if (PyDict_Check(v)) {
    write_dict(out, v, level);
  } else if (PyList_Check(v)) {
    write_list(out, v, level);
  } else {
    write_text(out, object_text(v));
  }
  return Kind::Mixed;
}

struct LlmColumn {
  std::string name;
  Ref key;     // the key object that introduced the column
  Ref lookup;  // an exact str of the name, for lookups
  Kind kind = Kind::Unset;
};

// Where discovery left the values of a record whose keys were the columns'
// own key objects in column order (the other columns absent).
struct SeenRecord {
  size_t offset = 0;
  size_t count = 0;
  bool in_order = false;
};

class RecordsWriter {
 public:
  explicit RecordsWriter(PyObject* items)
      : items_(items),
        n_(PyList_Size(items)),
        seen_(scratch::take<std::vector<SeenRecord>>()),
        values_(scratch::take<std::vector<PyObject*>>()) {}
  // The discovery's tables are kept from call to call like the text buffer.
  ~RecordsWriter() {
    scratch::give(std::move(values_));
    scratch::give(std::move(seen_));
  }
  RecordsWriter(const RecordsWriter&) = delete;
  RecordsWriter& operator=(const RecordsWriter&) = delete;

  void write(Sink& out) {
    discover();
    if (columns_.empty()) {
      for (Py_ssize_t i = 0; i < n_; ++i) {
        PyObject* item = PyList_GetItem(items_, i);
        if (!PyDict_Check(item)) py::throw_downcast(item, "dict");
      }
      out.reserve(4 + 3 * static_cast<size_t>(n_));
      out += "L|{}";
      for (Py_ssize_t i = 0; i < n_; ++i) out += "\n{}";
      return;
    }
    // The header's length is known before the kinds: each letter is one byte.
    std::string header;
    std::vector<size_t> letter_at;
    {
      Sink h(header);
      h += "L|";
      for (size_t c = 0; c < columns_.size(); ++c) {
        if (c) h += ',';
        write_text(h, columns_[c].name);
        h += ":?";
        letter_at.push_back(h.size() - 1);
        columns_[c].lookup = py::new_str(columns_[c].name);
      }
      h.finish();
    }
    const size_t header_at = out.size();
    std::memset(out.room(header.size()), 0, header.size());
    out.done(out.room(0) + header.size());
    const uint64_t runs_before = host_code_runs;
    for (Py_ssize_t i = 0; i < n_ && i < PyList_Size(items_); ++i) {
      const size_t before = out.size();
      out += '\n';
      if (host_code_runs == runs_before && seen_[static_cast<size_t>(i)].in_order) {
        write_seen(out, seen_[static_cast<size_t>(i)]);
      } else {
        Ref item = Ref::borrow(PyList_GetItem(items_, i));
        if (!PyDict_Check(item.get())) py::throw_downcast(item.get(), "dict");
        write_record(out, item.get());
      }
      // Rows tend to be alike: room for the rest from the first, within bounds.
      if (i == 0)
        out.reserve(out.size() + std::min<size_t>((out.size() - before) * static_cast<size_t>(n_ - 1) / 8 * 9,
                                                  size_t{1} << 26));
    }
    for (size_t c = 0; c < columns_.size(); ++c) header[letter_at[c]] = kind_letter(columns_[c].kind);
    std::memcpy(out.at(header_at), header.data(), header.size());
  }

 private:
  void discover() {
    seen_.resize(static_cast<size_t>(n_));
    for (Py_ssize_t i = 0; i < n_; ++i) {
      PyObject* item = PyList_GetItem(items_, i);
      if (!PyDict_Check(item)) continue;
      SeenRecord& seen = seen_[static_cast<size_t>(i)];
      if (read_in_order(item, seen)) continue;
      add_new_keys(item);
      read_in_order(item, seen);
    }
  }

  // Stashes the record's values when its keys are the columns' own key
  // objects, in column order; no lookup could find other values.
  bool read_in_order(PyObject* record, SeenRecord& seen) {
    const size_t size = static_cast<size_t>(PyDict_Size(record));
    if (size > columns_.size() || size == 0) return false;
    const size_t offset = values_.size();
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    for (size_t p = 0; p < size; ++p) {
      if (!PyDict_Next(record, &pos, &k, &v) || k != columns_[p].key.get() || !PyUnicode_CheckExact(k)) {
        values_.resize(offset);
        return false;
      }
      values_.push_back(v);
    }
    seen = {offset, size, true};
    return true;
  }

  void add_new_keys(PyObject* record) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(record, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) continue;
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(k, &n);
      if (!s) {
        PyErr_Clear();
        continue;
      }
      std::string name(s, static_cast<size_t>(n));
      if (index_.count(name)) continue;
      index_.emplace(name, columns_.size());
      columns_.push_back({std::move(name), Ref::borrow(k), {}, Kind::Unset});
    }
  }

  // The common values are written here directly; anything else goes
  // through write_value once the rest of the row is held.
  void write_seen(Sink& out, const SeenRecord& seen) {
    PyObject* const* values = values_.data() + seen.offset;
    bool holding = false;
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (c) out += ',';
      if (c >= seen.count) {
        out += text::kNullChar;
        continue;
      }
      PyObject* v = values[c];
      LlmColumn& column = columns_[c];
      PyTypeObject* type = Py_TYPE(v);
      if (type == &PyUnicode_Type) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(v, &n);
        if (!text) throw py::PythonError{};
        write_text(out, {text, static_cast<size_t>(n)});
        if (column.kind != Kind::Str) column.kind = fold(column.kind, Kind::Str);
      } else if (type == &PyLong_Type) {
        write_int(out, v);
        if (column.kind != Kind::Int) column.kind = fold(column.kind, Kind::Int);
      } else if (type == &PyFloat_Type) {
        write_float(out, PyFloat_AsDouble(v));
        if (column.kind != Kind::Float) column.kind = fold(column.kind, Kind::Float);
      } else if (v == Py_None) {
        out += text::kNullChar;
        if (column.kind == Kind::Unset) column.kind = Kind::Null;
      } else if (type == &PyBool_Type) {
        out += v == Py_True ? text::kTrueChar : text::kFalseChar;
        if (column.kind != Kind::Bool) column.kind = fold(column.kind, Kind::Bool);
      } else {
        if (!holding) {
          // Host code run by this value may drop the others of the row.
          held_.clear();
          for (size_t k = c; k < seen.count; ++k) held_.push_back(Ref::borrow(values[k]));
          holding = true;
        }
        put(out, column, v);
      }
    }
    held_.clear();
  }

  void write_record(Sink& out, PyObject* record) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (c) out += ',';
      ++host_code_runs;
      PyObject* found = PyDict_GetItemWithError(record, columns_[c].lookup.get());
      if (!found) {
        if (PyErr_Occurred()) throw py::PythonError{};
        out += text::kNullChar;
        continue;
      }
      Ref value = Ref::borrow(found);
      put(out, columns_[c], value.get());
    }
  }

  static void put(Sink& out, LlmColumn& column, PyObject* value) {
    if (value == Py_None) {
      out += text::kNullChar;
      if (column.kind == Kind::Unset) column.kind = Kind::Null;
      return;
    }
    column.kind = fold(column.kind, write_value(out, value, 1));
  }

  PyObject* items_;
  Py_ssize_t n_;
  std::vector<SeenRecord> seen_;
  std::vector<PyObject*> values_;  // borrowed, see SeenRecord
  std::vector<LlmColumn> columns_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Ref> held_;
};

}  // namespace

bool value_needs_quoting(std::string_view text) {
  if (text.size() >= 8)
    return text::contains_any_of<'\n', '\r', '"', ',', ':', '[', ']', '{', '|', '}'>(text.data(),
                                                                                     text.size());
  bool found = false;
  for (unsigned char c : text) found |= kSpecial[c];
  return found;
}

void encode_llm_records(PyObject* items, std::string& text) {
  text.clear();
  Sink out(text);
  const Py_ssize_t n = PyList_Size(items);
  if (n == 0 || !PyDict_Check(PyList_GetItem(items, 0))) {
    out += "L|";
    for (Py_ssize_t i = 0; i < n && i < PyList_Size(items); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(items, i));
      out += '\n';
      write_value(out, item.get(), 1);
    }
  } else {
    RecordsWriter(items).write(out);
  }
  out.finish();
}

std::string encode_llm_records(PyObject* items) {
  std::string out;
  encode_llm_records(items, out);
  return out;
}

}  // namespace keldo::columnar
