/*
 * Writes a Python list as the LLM text form, which always starts "L|". If the first item is not a
 * dict, each item follows on its own line as one value. Otherwise Columns first gathers the str
 * keys of every dict in first-seen order. RowWriter then writes one line of comma-separated cells
 * per record and folds each cell's Kind into its column. The header of names and kind letters is
 * written last, over a placeholder of equal length, because the kinds are known only after every
 * row.
 */
#include "columnar/llm_writer.hpp"

#include <array>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "columnar/read_support.hpp"
#include "py/host.hpp"
#include "text/text.hpp"

namespace keldo::columnar {

namespace {

using py::Ref;

// Bytes that force a text into quotes. The table is indexed by unsigned byte, so bytes of 128 and
// up are never special.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\n\r\",:[]{|}")) t[c] = true;
  return t;
}();

// A column's type: Unset until a value is seen, Null after only None, Mixed once two different
// kinds meet.
enum class Kind : uint8_t { Unset, Null, Bool, Int, Float, Str, Mixed };

// Unset and Null both give 'n'.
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

// Bool is tested before Int because Python's bool is a subclass of int; dicts, lists and other
// types fold as Mixed.
Kind kind_of(PyObject* v) {
  if (PyBool_Check(v)) return Kind::Bool;
  if (PyLong_Check(v)) return Kind::Int;
  if (PyFloat_Check(v)) return Kind::Float;
  if (PyUnicode_Check(v)) return Kind::Str;
  return Kind::Mixed;
}

// Example: cells 1, None, 2.5 go Unset → Int, then None is not folded (see put), then Float meets
// Int → Mixed.
Kind fold(Kind column, Kind value) {
  if (column == Kind::Unset || column == Kind::Null) return value;
  if (column == Kind::Mixed || column == value) return column;
  return Kind::Mixed;
}

// Values whose token needs no host code and cannot lead to any.
bool is_plain(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
         PyUnicode_CheckExact(v);
}

// An empty text becomes "$0=" and a text with no special byte is written bare. Any other text is
// quoted with each inner quote doubled: a"b, becomes "a""b,".
void write_text(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "$0=";
  } else if (!value_needs_quoting(s)) {
    out += s;
  } else {
    out += '"';
    size_t start = 0;
    for (size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', q + 1)) {
      out.append(s, start, q + 1 - start);
      out += '"';
      start = q + 1;
    }
    out.append(s, start, std::string_view::npos);
    out += '"';
  }
}

// str() of an object as UTF-8; each lone surrogate becomes three U+FFFD.
std::string object_text(PyObject* v) {
  Ref s = py::check(PyObject_Str(v));
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(p, static_cast<size_t>(n));
  // Only a failed encoding of lone surrogates is recovered; any other error propagates.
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
    // A surrogate encodes as ED followed by a byte of A0 or more, and the triple becomes nine
    // bytes. That is why the reserve is three times the length.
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

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
  } else {
    text::append_float(out, d);
  }
}

[[noreturn]] void too_deep() {
  throw py::Error{PyExc_RecursionError, "maximum recursion depth exceeded while encoding an LLM value"};
}

void write_value(std::string& out, PyObject* v, int level);

// An empty dict is written before the depth check, so {} passes at any depth. A plain pair is
// written from the borrowed pointers, since writing it runs no host code. Any other pair is held
// in Refs; after writing, the entry at the same position must still hold the same key object.
void write_dict(std::string& out, PyObject* d, int level) {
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
    // The size is checked before each step, and seen is counted against the first size. A dict
    // resized or refilled by host code therefore raises instead of being walked further.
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

// The length is taken once, and the loop also stops at the current length. A list shortened by
// host code is never indexed past its end, and items added meanwhile are not written.
void write_list(std::string& out, PyObject* list, int level) {
  const Py_ssize_t start = PyList_Size(list);
  if (start == 0) {
    out += "[]";
    return;
  }
  if (level > kMaxNesting) too_deep();
  out += '[';
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(list); ++i) {
    if (i) out += '|';
    Ref item = Ref::borrow(PyList_GetItem(list, i));
    write_value(out, item.get(), level + 1);
  }
  out += ']';
}

// An int beyond long long, such as 2**70, is written as its str(). Any unlisted type is written as
// its str() text, quoted like a string.
void write_value(std::string& out, PyObject* v, int level) {
  if (v == Py_None) {
    out += 'N';
  } else if (PyBool_Check(v)) {
    out += v == Py_True ? 'T' : 'F';
  } else if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
    if (overflow) {
      out += object_text(v);
    } else {
      text::append_i64(out, x);
    }
  } else if (PyFloat_Check(v)) {
    append_double(out, PyFloat_AsDouble(v));
  } else if (PyUnicode_Check(v)) {
    write_text(out, py::utf8(v));
  } else if (PyDict_Check(v)) {
    write_dict(out, v, level);
  } else if (PyList_Check(v)) {
    write_list(out, v, level);
  } else {
    write_text(out, object_text(v));
  }
}

struct LlmColumn {
  std::string name;
  Ref key;     // the key object that introduced the column
  Ref lookup;  // an exact str of the name, for lookups
  Kind kind = Kind::Unset;
};

// Columns are kept in first-seen order and indexed by UTF-8 name, so two str objects with equal
// text share one column.
class Columns {
 public:
  // Adds every str key of a dict not yet a column.
  void discover(PyObject* record) {
    // Records built from the same key objects in the same order can add nothing.
    if (matches_in_order(record)) return;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(record, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) continue;
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(k, &n);
      // A key that cannot be encoded to UTF-8 is skipped and its error cleared.
      if (!s) {
        PyErr_Clear();
        continue;
      }
      std::string name(s, static_cast<size_t>(n));
      if (index_.count(name)) continue;
      index_.emplace(name, list.size());
      list.push_back({std::move(name), Ref::borrow(k), {}, Kind::Unset});
    }
  }

  // The record's keys are the columns' own key objects, in column order.
  bool matches_in_order(PyObject* record) const {
    if (static_cast<size_t>(PyDict_Size(record)) != list.size()) return false;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    for (const LlmColumn& c : list)
      if (!PyDict_Next(record, &pos, &k, &v) || k != c.key.get()) return false;
    return true;
  }

  std::vector<LlmColumn> list;

 private:
  std::unordered_map<std::string, size_t> index_;
};

void write_name(std::string& out, std::string_view name) { write_text(out, name); }

// columns_ refers to the caller's list, which must outlive the writer; its kinds are updated in
// place.
class RowWriter {
 public:
  RowWriter(std::vector<LlmColumn>& columns) : columns_(columns) {
    for (LlmColumn& c : columns_) c.lookup = py::new_str(c.name);
    values_.reserve(columns_.size());
  }

  void write(std::string& out, PyObject* record) {
    if (read_in_order(record)) {
      for (size_t c = 0; c < columns_.size(); ++c) {
        if (c) out += ',';
        put(out, columns_[c], values_[c].get());
      }
      values_.clear();
      return;
    }
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (c) out += ',';
      // Each column is looked up by its exact-str name. A missing key writes 'N` without touching
      // the kind, and an error raised while comparing keys propagates.
      PyObject* found = PyDict_GetItemWithError(record, columns_[c].lookup.get());
      if (!found) {
        if (PyErr_Occurred()) throw py::PythonError{};
        out += 'N';
        continue;
      }
      Ref value = Ref::borrow(found);
      put(out, columns_[c], value.get());
    }
  }

 private:
  // Reads the values of a record whose keys are exact strs naming the columns
  // in order: the same values a lookup by name finds, without one.
  bool read_in_order(PyObject* record) {
    values_.clear();
    if (static_cast<size_t>(PyDict_Size(record)) != columns_.size()) return false;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    for (const LlmColumn& c : columns_) {
      if (!PyDict_Next(record, &pos, &k, &v) || !PyUnicode_CheckExact(k)) return false;
      // Identity with the column's key or lookup object suffices; otherwise the text must equal
      // the name.
      if (k != c.key.get() && k != c.lookup.get()) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(k, &n);
        if (!s) {
          PyErr_Clear();
          return false;
        }
        if (std::string_view(s, static_cast<size_t>(n)) != c.name) return false;
      }
      values_.push_back(Ref::borrow(v));
    }
    return true;
  }

  // None only turns Unset into Null, so it never makes a typed column Mixed.
  static void put(std::string& out, LlmColumn& column, PyObject* value) {
    if (value == Py_None) {
      out += 'N';
      if (column.kind == Kind::Unset) column.kind = Kind::Null;
      return;
    }
    write_value(out, value, 1);
    column.kind = fold(column.kind, kind_of(value));
  }

  std::vector<LlmColumn>& columns_;
  std::vector<Ref> values_;
};

}  // namespace

bool value_needs_quoting(std::string_view text) {
  for (unsigned char c : text)
    if (kSpecial[c]) return true;
  return false;
}

std::string encode_llm_records(PyObject* items) {
  const Py_ssize_t n = PyList_Size(items);
  std::string out = "L|";
  if (n == 0) return out;
  Ref first = Ref::borrow(PyList_GetItem(items, 0));
  if (!PyDict_Check(first.get())) {
    for (Py_ssize_t i = 0; i < n && i < PyList_Size(items); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(items, i));
      out += '\n';
      write_value(out, item.get(), 1);
    }
    return out;
  }

  // Every dict is scanned before any row is written, so columns first seen late still get a cell
  // in every row.
  Columns columns;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items, i);
    if (PyDict_Check(item)) columns.discover(item);
  }

  // No dict had a str key. Once every item is checked to be a dict, each record is written as {},
  // the first right after "L|".
  if (columns.list.empty()) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(items, i);
      if (!PyDict_Check(item)) py::throw_downcast(item, "dict");
    }
    out.reserve(4 + 3 * static_cast<size_t>(n));
    out += "{}";
    for (Py_ssize_t i = 0; i < n; ++i) out += "\n{}";
    return out;
  }

  // The header's length is known before the kinds: each letter is one byte.
  std::string header_names;
  for (size_t c = 0; c < columns.list.size(); ++c) {
    if (c) header_names += ',';
    write_name(header_names, columns.list[c].name);
    header_names += ":?";
  }
  // The placeholder is "L|" plus each name with ":?", where "?" stands for the one-byte kind
  // letter.
  out.assign(2 + header_names.size(), '\0');
  RowWriter rows(columns.list);
  // The length is rechecked per row because writing a cell may run host code that shrinks the
  // list.
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(items); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(items, i));
    if (!PyDict_Check(item.get())) py::throw_downcast(item.get(), "dict");
    const size_t before = out.size();
    out += '\n';
    rows.write(out, item.get());
    // Example: a 40-byte first row of 101 records reserves 40 × 100 × 9 / 8 = 4500 more bytes.
    if (i == 0) out.reserve(out.size() + (out.size() - before) * static_cast<size_t>(n - 1) * 9 / 8);
  }

  std::string header = "L|";
  header.reserve(2 + header_names.size());
  for (size_t c = 0; c < columns.list.size(); ++c) {
    if (c) header += ',';
    write_name(header, columns.list[c].name);
    header += ':';
    header += kind_letter(columns.list[c].kind);
  }
  // The header is exactly the placeholder's size, so the rows stay where they are.
  out.replace(0, header.size(), header);
  return out;
}

}  // namespace keldo::columnar
