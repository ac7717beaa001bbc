#include "columnar/host/store.hpp"

#include "columnar/host/key_columns.hpp"
#include "columnar/host/seen_strings.hpp"
#include "columnar/scratch.hpp"
#include "text/hash.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace keldo::columnar {

using py::Ref;

Cell cell_from_value(PyObject* v, StringInterner& interner, bool& ran_user_code) {
  if (v == Py_None) return Cell::null();
  if (PyBool_Check(v)) return Cell::boolean(v == Py_True);
  // Exact types first: the stable interface's subtype checks are calls.
  if (PyFloat_CheckExact(v)) return Cell::floating(PyFloat_AsDouble(v));
  if (PyLong_Check(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow && !(x == -1 && PyErr_Occurred())) return Cell::integer(x);
    PyErr_Clear();
    // An int beyond 64 bits becomes its float, or null past the float range,
    // as below, without the OverflowError of the 64-bit conversion; a
    // subclass's __float__ may be user code.
    if (PyLong_CheckExact(v)) {
      const double d = PyLong_AsDouble(v);
      if (!(d == -1.0 && PyErr_Occurred())) return Cell::floating(d);
      PyErr_Clear();
      return Cell::null();
    }
  } else if (PyFloat_Check(v)) {
    double x = PyFloat_AsDouble(v);
    if (!(x == -1.0 && PyErr_Occurred())) return Cell::floating(x);
    PyErr_Clear();
  } else if (PyUnicode_Check(v)) {
    return Cell::string(interner.intern(py::utf8(v)));
  } else if (PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) ||
             PyAnySet_CheckExact(v) || PyBytes_CheckExact(v)) {
    // Builtin containers and bytes have neither __index__ nor __float__:
    // null at once, where the conversions below would each raise and clear
    // an error. Their subclasses may define either, so they take them.
    return Cell::null();
  }
  ran_user_code = true;
  long long x = PyLong_AsLongLong(v);
  if (!(x == -1 && PyErr_Occurred())) return Cell::integer(x);
  PyErr_Clear();
  double d = PyFloat_AsDouble(v);
  if (!(d == -1.0 && PyErr_Occurred())) return Cell::floating(d);
  PyErr_Clear();
  return Cell::null();
}

namespace {

// A key of a later record matches column p by identity with the first
// dict's key, else by equal UTF-8 bytes. Errors of unreadable keys are cleared.
bool key_matches(PyObject* key, PyObject* first_key, std::string_view name) {
  if (key == first_key) return true;
  return PyUnicode_Check(key) && py::utf8_equals(key, name);
}

// Appends a record whose keys are in the first dict's order to the columns;
// false (and nothing appended) when a key does not match, so that the caller
// reads the record by name.
// Records of this many values or more are walked ahead of their conversion.
constexpr size_t kWalkedAhead = 16;

// A value walked ahead of its conversion, and the walk's position before it.
struct Walked {
  PyObject* value;
  Py_ssize_t at;
};

// The cell of a value whose kind is found without user code; false for any
// other value.
inline bool quick_cell(PyObject* v, ColumnStore& store, SeenStrings& seen, Cell& cell) {
  if (PyUnicode_CheckExact(v)) {
    cell = Cell::string(seen.intern(v, store.interner));
  } else if (PyFloat_CheckExact(v)) {
    cell = Cell::floating(PyFloat_AsDouble(v));
  } else if (v == Py_None) {
    cell = Cell::null();
  } else if (v == Py_True || v == Py_False) {
    cell = Cell::boolean(v == Py_True);
  } else if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    cell = Cell::integer(x);
  } else {
    return false;
  }
  return true;
}

bool read_in_key_order(PyObject* record, const std::vector<Ref>& first_keys, ColumnStore& store,
                       SeenStrings& seen, std::vector<Walked>& walked) {
  const size_t columns = first_keys.size();
  // The keys and values are walked first and each value object asked for
  // from memory, so that their cache misses overlap; then the values are
  // converted in order up to the first key out of order or the first value
  // whose conversion may run user code. The walk below goes on from there
  // as if it had read every entry itself: nothing before ran user code.
  size_t p = 0;
  Py_ssize_t pos = 0;
  // Records of few values gain nothing from it: their objects mostly lie
  // side by side, which the processor reads ahead by itself.
  if (columns >= kWalkedAhead) {
    walked.resize(columns);
    for (; p < columns; ++p) {
      walked[p].at = pos;
      PyObject *k = nullptr, *v = nullptr;
      if (!PyDict_Next(record, &pos, &k, &v)) break;
      if (k != first_keys[p].get() &&
          !key_matches(k, first_keys[p].get(), store.interner.text(store.name_ids[p])))
        break;
      __builtin_prefetch(v);
      walked[p].value = v;
    }
    const size_t matched = p;
    for (p = 0; p < matched; ++p) {
      Cell cell;
      if (!quick_cell(walked[p].value, store, seen, cell)) break;
      store.columns[p].push_back(cell);
    }
    if (p == columns) return true;
    pos = walked[p].at;
  }
  bool ran_user_code = false;
  for (; p < columns; ++p) {
    // Only user code run by a conversion can change the dict under the walk.
    if (ran_user_code && static_cast<size_t>(PyDict_Size(record)) != columns)
      throw py::InternalFailure{"dictionary changed size during iteration"};
    Py_ssize_t at = pos;
    PyObject *k = nullptr, *v = nullptr;
    if (!PyDict_Next(record, &pos, &k, &v))
      throw py::InternalFailure{"dictionary changed size during iteration"};
    if (k != first_keys[p].get() &&
        !key_matches(k, first_keys[p].get(), store.interner.text(store.name_ids[p]))) {
      for (size_t q = 0; q < p; ++q) store.columns[q].pop_back();
      return false;
    }
    bool converted_by_user_code = false;
    Cell cell;
    if (!quick_cell(v, store, seen, cell)) {
      Ref key = Ref::borrow(k);
      Ref value = Ref::borrow(v);
      cell = cell_from_value(value.get(), store.interner, converted_by_user_code);
      // User code in the conversion may have replaced the entry we stand on.
      PyObject *k2 = nullptr, *v2 = nullptr;
      if (converted_by_user_code && (!PyDict_Next(record, &at, &k2, &v2) || k2 != key.get()))
        throw py::InternalFailure{"dictionary keys changed during iteration"};
    }
    if (converted_by_user_code) {
      ran_user_code = true;
      seen.forget();
    }
    store.columns[p].push_back(cell);
  }
  return true;
}

}  // namespace

namespace {

// Records out of the first record's key order, read as lookups by the
// columns' names would read them. A record whose keys are all exact strs has
// its items walked once and each value placed in its column by its key
// object: for exact str keys, a key of equal text is the key a lookup by the
// column's name finds, so the cells are those the lookups would read while
// no user code runs. A key object met before finds its column by identity, a
// new one by its name, once.
class OutOfOrderRecords {
 public:
  OutOfOrderRecords() = default;
  OutOfOrderRecords(const OutOfOrderRecords&) = delete;
  OutOfOrderRecords& operator=(const OutOfOrderRecords&) = delete;

  // Out of line, so that the loop over records in order stays small.
  [[gnu::noinline]] void read(PyObject* record, ColumnStore& store, SeenStrings& seen) {
    const size_t columns = store.column_count();
    const size_t from = place(record, store, seen);
    if (from == columns) return;
    if (name_objects_.empty()) {
      for (size_t c = 0; c < columns; ++c)
        name_objects_.push_back(py::new_str(store.interner.text(store.name_ids[c])));
    }
    for (size_t c = from; c < columns; ++c) {
      PyObject* found = PyDict_GetItemWithError(record, name_objects_[c].get());
      if (!found) {
        if (PyErr_Occurred()) throw py::PythonError{};
        store.columns[c].push_back(Cell::null());
        continue;
      }
      Ref value = Ref::borrow(found);
      bool ran_user_code = false;
      store.columns[c].push_back(cell_from_value(value.get(), store.interner, ran_user_code));
      // The lookup itself may have run a key's __eq__.
      seen.forget();
    }
  }

 private:
  // Reads the record's cells from the first column on, up to a conversion
  // that ran user code. Returns the first column left to look up by name:
  // all of them, and none read, when a key is not an exact str.
  size_t place(PyObject* record, ColumnStore& store, SeenStrings& seen) {
    if (values_.empty()) name_columns(store);
    if (!usable_) return 0;
    // Code run since the last record may have freed keys met before.
    if (seen.generation() != generation_) {
      keys_.clear();
      generation_ = seen.generation();
    }
    std::fill(values_.begin(), values_.end(), nullptr);
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(record, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) return 0;
      uint32_t c = keys_.find(k);
      if (c == KeyColumns::kMissing) {
        c = column_named(k);
        keys_.add(k, c);
      }
      if (c != KeyColumns::kNone) values_[c] = v;
    }
    for (size_t c = 0; c < values_.size(); ++c) {
      Cell cell;
      if (!values_[c]) {
        cell = Cell::null();
      } else if (!quick_cell(values_[c], store, seen, cell)) {
        Ref value = Ref::borrow(values_[c]);
        bool ran_user_code = false;
        cell = cell_from_value(value.get(), store.interner, ran_user_code);
        if (ran_user_code) {
          // The record may have changed: the rest is looked up.
          store.columns[c].push_back(cell);
          seen.forget();
          return c + 1;
        }
      }
      store.columns[c].push_back(cell);
    }
    return values_.size();
  }

  // Made on the first record out of order: lists in order never pay for it.
  void name_columns(const ColumnStore& store) {
    values_.resize(store.column_count());
    for (size_t c = 0; c < values_.size(); ++c) {
      // Two names of one text (a str subclass among the first keys) would
      // need both columns found by one key: such lists are read by name.
      if (!names_.emplace(std::string(store.interner.text(store.name_ids[c])), static_cast<uint32_t>(c))
               .second)
        usable_ = false;
    }
  }

  // The column named by a key's text; kNone for a text no column has, or a
  // str without UTF-8, which no name equals.
  uint32_t column_named(PyObject* key) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (!s) {
      PyErr_Clear();
      return KeyColumns::kNone;
    }
    const auto found = names_.find(std::string_view(s, static_cast<size_t>(n)));
    return found == names_.end() ? KeyColumns::kNone : found->second;
  }

  std::unordered_map<std::string, uint32_t, text::KeyedTextHash, std::equal_to<>> names_;
  KeyColumns keys_;
  std::vector<PyObject*> values_;  // by column, null where the record has no key
  std::vector<Ref> name_objects_;  // host strs of the names, for lookups
  uint64_t generation_ = 0;
  bool usable_ = true;
};

}  // namespace

namespace {

// Records begin to end - 1. A whole list stops early when user code shortens
// it; a window must find every one of its records, else the host's IndexError.
ColumnStore build_store(PyObject* list, Py_ssize_t begin, Py_ssize_t end, bool window) {
  Ref first = Ref::borrow(PyList_GetItem(list, begin));
  if (!first) throw py::PythonError{};
  if (!PyDict_Check(first.get())) py::throw_downcast(first.get(), "dict");

  const size_t columns = static_cast<size_t>(PyDict_Size(first.get()));
  const size_t rows = static_cast<size_t>(end - begin);
  std::vector<CellColumn> cells;
  ColumnStore store{{},
                    {},
                    StringInterner(std::min<size_t>(rows, 1024) + 4 * columns + 32,
                                   scratch::store_buffers(cells, columns, rows))};
  store.columns = std::move(cells);
  std::vector<Ref> first_keys;
  first_keys.reserve(columns);
  store.name_ids.reserve(columns);
  {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(first.get(), &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) py::throw_downcast(k, "str");
      first_keys.push_back(Ref::borrow(k));
      store.name_ids.push_back(store.interner.intern(py::utf8(k)));
    }
  }

  std::vector<Walked> walked;
  SeenStrings seen(rows * columns);
  // Made on the first record out of key order: lists in order never pay for it.
  std::unique_ptr<OutOfOrderRecords> out_of_order;
  // Once a quarter of the records is read, the table is sized for the
  // strings that rate projects: records of mostly new strings then grow it
  // once instead of at every doubling. Records whose cells are mostly new
  // strings show it sooner: the table is sized after the first 256 too.
  const Py_ssize_t projection_at = begin + std::max<Py_ssize_t>(256, (end - begin) / 4);
  Py_ssize_t look_at = begin + 256;
  for (Py_ssize_t j = begin; j < end && (window || j < PyList_Size(list)); ++j) {
    if (j == look_at) {
      const size_t read = static_cast<size_t>(j - begin);
      if (j == projection_at || 2 * (store.interner.size() - columns) >= read * columns) {
        const double projected = static_cast<double>(store.interner.size()) * static_cast<double>(rows) /
                                 static_cast<double>(read);
        store.interner.expect(static_cast<size_t>(projected));
      }
      look_at = projection_at;
    }
    Ref record = Ref::borrow(PyList_GetItem(list, j));
    if (!record) throw py::PythonError{};
    if (!PyDict_CheckExact(record.get()) && !PyDict_Check(record.get()))
      py::throw_downcast(record.get(), "dict");
    if (static_cast<size_t>(PyDict_Size(record.get())) == columns &&
        read_in_key_order(record.get(), first_keys, store, seen, walked))
      continue;
    if (!out_of_order) out_of_order = std::make_unique<OutOfOrderRecords>();
    out_of_order->read(record.get(), store, seen);
  }
  // Records that user code cut off the list read as nulls, so that every
  // writer sees one cell per record of the length read at the start.
  for (auto& column : store.columns) column.resize(rows);
  return store;
}

}  // namespace

ColumnStore columns_from_dicts(PyObject* list) { return build_store(list, 0, PyList_Size(list), false); }

ColumnStore columns_from_window(PyObject* list, size_t begin, size_t end) {
  return build_store(list, static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end), true);
}

}  // namespace keldo::columnar
