// The LLM writer's records: the columns found over the list, then each row
// read in the first record's key order, placed by key objects, or looked up
// by name. What a row is written with is in llm_output.hpp (the sink and the
// kinds), llm_scalars.hpp (floats, strs) and llm_values.hpp (ints, dicts,
// lists, any value).
#include "columnar/host/llm_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "columnar/host/key_columns.hpp"
#include "columnar/host/llm_values.hpp"
#include "columnar/read_limits.hpp"
#include "columnar/scratch.hpp"
#include "py/host.hpp"
#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/float_text.hpp"
#include "text/hash.hpp"
#include "text/llm_quoting.hpp"
#include "text/out_buffer.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

struct LlmColumn {
  std::string_view name;  // the UTF-8 of `key`, which lives as long as the key
  Ref key;                // the key object that introduced the column
  Ref lookup;             // an exact str of the name, made at the first lookup by name
  Kind kind = Kind::Unset;
  size_t letter_at = 0;  // where the header holds the column's kind letter
};

// Where discovery left the values of a record (`in_order` set): either its
// keys were the columns' own key objects in column order (the other columns
// absent), or, `placed`, every key was an exact str and each value was put in
// its column's place, None where the record had no key. An exact str key
// finds the same value by name as the lookup of its column would, so the
// row reads the same while no host code runs; once a value's host code ran,
// the rest of a placed row is looked up.
struct SeenRecord {
  size_t offset = 0;
  size_t count = 0;
  bool in_order = false;
  bool placed = false;
};

using Values = std::vector<PyObject*, NoFill<PyObject*>>;

// The discovery's tables, kept from call to call as one buffer of the pools:
// one hold of their lock to take them and one to give them back. The columns
// are emptied before they are given back, so that no key is freed (and no
// host code run) under the lock.
struct Tables {
  using value_type = char;  // the pools count it in bytes
  std::vector<SeenRecord> seen;
  Values values;  // borrowed, see SeenRecord
  std::vector<LlmColumn> columns;
  // The columns' key objects where they are exact str, else null: the keys a
  // record in column order must hold (the columns hold them alive).
  std::vector<PyObject*> exact_keys;
  size_t capacity() const {
    return seen.capacity() * sizeof(SeenRecord) + values.capacity() * sizeof(PyObject*) +
           columns.capacity() * sizeof(LlmColumn) + exact_keys.capacity() * sizeof(PyObject*);
  }
  void clear() {
    seen.clear();
    values.clear();
    columns.clear();
    exact_keys.clear();
  }
  void reserve(size_t) {}
};

// Whether the str is better made from code points than decoded from UTF-8:
// true when the exact str values of the first items (or of their records)
// average 1.5 UTF-8 bytes or more per code point. Their UTF-8 is asked for
// only to be measured; the choice never changes the text.
struct WidthSample {
  static constexpr size_t kItems = 4;
  size_t units = 0;
  size_t bytes = 0;
  void add(PyObject* v) {
    if (Py_TYPE(v) != &PyUnicode_Type) return;
    Py_ssize_t n = 0;
    if (!PyUnicode_AsUTF8AndSize(v, &n)) {
      PyErr_Clear();
      return;
    }
    bytes += static_cast<size_t>(n);
    units += static_cast<size_t>(PyUnicode_GetLength(v));
  }
  // An item: the values of an exact dict, else the item itself.
  void add_item(PyObject* item) {
    if (Py_TYPE(item) != &PyDict_Type) return add(item);
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(item, &pos, &k, &v)) add(v);
  }
  bool wide() const { return units > 0 && 2 * bytes >= 3 * units; }
};

class RecordsWriter {
 public:
  // Finds the columns and where each record's values are: what write and
  // wide_pays read.
  explicit RecordsWriter(PyObject* items)
      : items_(items), n_(PyList_Size(items)), tables_(scratch::take<Tables>()) {
    discover();
  }
  // The discovery's tables are kept from call to call like the text buffer.
  ~RecordsWriter() {
    tables_.columns.clear();
    scratch::give_whole(std::move(tables_));
  }
  RecordsWriter(const RecordsWriter&) = delete;
  RecordsWriter& operator=(const RecordsWriter&) = delete;

  // Inlined into its one caller per sink: out of line, its record loop
  // loses registers it had (about 110 instructions a record on sparse rows).
  template <class S>
  [[gnu::always_inline]] void write(S& out) {
    out.known = &known_;
    if (tables_.columns.empty()) {
      for (Py_ssize_t i = 0; i < n_; ++i) {
        PyObject* item = PyList_GetItem(items_, i);
        if (!PyDict_Check(item)) py::throw_downcast(item, "dict");
      }
      out.reserve(4 + 3 * static_cast<size_t>(n_));
      out += "L|{}";
      for (Py_ssize_t i = 0; i < n_; ++i) out += "\n{}";
      return;
    }
    // The header is written with a placeholder for each kind letter, one
    // unit, set once the rows are written.
    out += "L|";
    for (size_t c = 0; c < tables_.columns.size(); ++c) {
      if (c) out += ',';
      write_text(out, tables_.columns[c].name);
      out += ":?";
      tables_.columns[c].letter_at = out.size() - 1;
    }
    const uint64_t runs_before = host_code_runs;
    // The list keeps its n_ items till host code runs.
    for (Py_ssize_t i = 0; i < n_ && (host_code_runs == runs_before || i < PyList_Size(items_)); ++i) {
      const size_t before = out.size();
      out += '\n';
      if (host_code_runs == runs_before && tables_.seen[static_cast<size_t>(i)].in_order) {
        const SeenRecord& seen = tables_.seen[static_cast<size_t>(i)];
        if (seen.placed) {
          write_seen<true>(out, seen, i);
          looked_up_ = true;
        } else {
          write_seen<false>(out, seen, i);
        }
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
    for (const LlmColumn& column : tables_.columns)
      *out.at(column.letter_at) = static_cast<typename S::Unit>(kind_letter(column.kind));
  }

  // Whether the str is better made from code points, as WidthSample tells
  // from the first records' values where discovery left them.
  bool wide_pays() const {
    WidthSample sample;
    const size_t n = std::min<size_t>(static_cast<size_t>(n_), WidthSample::kItems);
    for (size_t i = 0; i < n; ++i) {
      const SeenRecord& seen = tables_.seen[i];
      if (!seen.in_order) {
        sample.add_item(PyList_GetItem(items_, static_cast<Py_ssize_t>(i)));
        continue;
      }
      for (size_t k = seen.offset; k < seen.offset + seen.count; ++k) sample.add(tables_.values[k]);
    }
    return sample.wide();
  }

 private:
  void discover() {
    tables_.seen.resize(static_cast<size_t>(n_));
    bool placing = false;
    for (Py_ssize_t i = 0; i < n_; ++i) {
      PyObject* item = PyList_GetItem(items_, i);
      if (Py_TYPE(item) != &PyDict_Type && !PyDict_Check(item)) continue;
      SeenRecord& seen = tables_.seen[static_cast<size_t>(i)];
      // After a record out of order the next is placed at once: placing
      // finds a record in order too.
      if (placing && !tables_.seen[static_cast<size_t>(i) - 1].placed) placing = false;
      if (!placing && read_in_order(item, seen)) continue;
      place(item, seen);
      placing = true;
    }
  }

  // Stashes the record's values when its keys are the columns' own key
  // objects, in column order; no lookup could find other values.
  bool read_in_order(PyObject* record, SeenRecord& seen) {
    const size_t size = static_cast<size_t>(PyDict_Size(record));
    if (size > tables_.columns.size() || size == 0) return false;
    const size_t offset = tables_.values.size();
    tables_.values.resize(offset + size);
    PyObject** out = tables_.values.data() + offset;
    PyObject* const* keys = tables_.exact_keys.data();
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    for (size_t p = 0; p < size; ++p) {
      if (!PyDict_Next(record, &pos, &k, &out[p]) || k != keys[p]) {
        tables_.values.resize(offset);
        return false;
      }
    }
    seen = {offset, size, true};
    return true;
  }

  // Adds a column for each str key of the record not named yet, in the
  // record's order, and stashes the values in their columns' places when
  // every key is an exact str.
  void place(PyObject* record, SeenRecord& seen) {
    const size_t offset = tables_.values.size();
    const bool first = tables_.columns.empty();
    if (first) {
      // The first record's keys are most often all the columns there are.
      const auto keys = static_cast<size_t>(PyDict_Size(record));
      tables_.columns.reserve(keys);
      tables_.exact_keys.reserve(keys);
    }
    tables_.values.resize(offset + tables_.columns.size(), Py_None);
    bool placeable = true;
    // Whether the keys are, now that they all have columns, the columns' own
    // key objects in column order: the record is then read as in order.
    bool in_order = true;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    size_t p = 0;
    for (; PyDict_Next(record, &pos, &k, &v); ++p) {
      if (!PyUnicode_CheckExact(k)) {
        placeable = false;
        if (PyUnicode_Check(k)) column_named(k, false);
        continue;
      }
      uint32_t c = key_columns_.find(k);
      if (c == KeyColumns::kMissing) {
        c = column_named(k, first);
        // The first record's keys are the columns' own: read in order, they need no table.
        if (!first) key_columns_.add(k, c);
      }
      if (c == KeyColumns::kNone) {  // no UTF-8: no column's lookup finds it
        in_order = false;
        continue;
      }
      in_order = in_order && c == p && tables_.exact_keys[c] == k;
      if (offset + c >= tables_.values.size())
        tables_.values.resize(offset + tables_.columns.size(), Py_None);
      tables_.values[offset + c] = v;
    }
    const size_t size = p;
    if (!placeable) {
      tables_.values.resize(offset);
    } else if (in_order && size > 0) {
      tables_.values.resize(offset + size);
      seen = {offset, size, true, false};
    } else {
      seen = {offset, tables_.values.size() - offset, true, true};
    }
  }

  // The column named by a str key, added if new; kNone for a name without
  // UTF-8. The exact str keys of the first record have distinct names, so
  // the index by name is only made once another key comes (`first_exact`
  // false), from the columns there are by then.
  uint32_t column_named(PyObject* k, bool first_exact) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(k, &n);
    if (!s) {
      PyErr_Clear();
      return KeyColumns::kNone;
    }
    const std::string_view name(s, static_cast<size_t>(n));
    const auto c = static_cast<uint32_t>(tables_.columns.size());
    if (!first_exact || indexed_) {
      if (!indexed_) {
        index_.reserve(tables_.columns.size() + 1);
        for (size_t i = 0; i < tables_.columns.size(); ++i) index_.emplace(tables_.columns[i].name, i);
        indexed_ = true;
      }
      if (auto found = index_.find(name); found != index_.end()) return static_cast<uint32_t>(found->second);
      index_.emplace(name, c);
    }
    tables_.columns.push_back({name, Ref::borrow(k), {}, Kind::Unset});
    tables_.exact_keys.push_back(PyUnicode_CheckExact(k) ? k : nullptr);
    return c;
  }

  // The common values are written here directly; anything else goes
  // through write_value once the rest of the row is held. Placed rows have
  // their own copy, so that rows in order run the code they always ran.
  template <bool Placed, class S>
  void write_seen(S& out, const SeenRecord& seen, Py_ssize_t row) {
    if constexpr (S::kWide) {
      if (seen.count <= kMaxQuickCells && quick_rows_ && write_seen_quick(out, seen)) return;
    }
    PyObject* const* values = tables_.values.data() + seen.offset;
    // Placed rows hold values that discovery found by key, not in the order
    // they were made: the next row's are read from memory meanwhile.
    if constexpr (Placed) {
      for (size_t k = seen.offset + seen.count, e = std::min(k + seen.count, tables_.values.size()); k < e;
           ++k)
        __builtin_prefetch(tables_.values[k]);
    }
    bool holding = false;
    // Each cell writes the comma before it in its own room. The text's bytes
    // may alias anything: the table is read once, into locals.
    LlmColumn* const columns = tables_.columns.data();
    const size_t count = tables_.columns.size();
    const size_t have = seen.count;
    for (size_t c = 0; c < have; ++c) {
      const bool sep = c != 0;
      PyObject* v = values[c];
      LlmColumn& column = columns[c];
      // A placed row holds None for each column its record lacks: sparse
      // records are mostly that.
      if constexpr (Placed) {
        if (v == Py_None) {
          put_null_cell(out, sep, column);
          continue;
        }
      }
      PyTypeObject* type = Py_TYPE(v);
      if (type == &PyUnicode_Type) {
        if constexpr (S::kWide) {
          if (sep) out += ',';
          write_str(out, v);
        } else {
          write_known_str(out, known_, v, sep);
        }
        if (column.kind != Kind::Str) column.kind = fold(column.kind, Kind::Str);
      } else if (type == &PyLong_Type) {
        write_int_after(out, v, sep, ',');
        if (column.kind != Kind::Int) column.kind = fold(column.kind, Kind::Int);
      } else if (type == &PyFloat_Type) {
        put_float_cell(out, sep, column, PyFloat_AsDouble(v));
      } else if (v == Py_None) {
        put_null_cell(out, sep, column);
      } else if (type == &PyBool_Type) {
        put_bool_cell(out, sep, column, v == Py_True);
      } else {
        if (sep) out += ',';
        if (!holding) {
          // Host code run by this value may drop the others of the row.
          held_.clear();
          for (size_t k = c; k < have; ++k) held_.push_back(Ref::borrow(values[k]));
          holding = true;
        }
        if (!Placed && !looked_up_) {
          put(out, column, v);
          continue;
        }
        Ref record = Ref::borrow(PyList_GetItem(items_, row));
        const uint64_t runs = host_code_runs;
        put(out, column, v);
        if (host_code_runs != runs) {
          write_record(out, record.get(), c + 1);
          held_.clear();
          return;
        }
      }
    }
    // The columns past the record's keys.
    for (size_t c = have; c < count; ++c) put_char_after(out, c != 0, text::kNullChar);
    held_.clear();
  }

  // A row of code points whose values are all exact str, int, float, None
  // or bool, none of the strs quoted: the strs are copied first and looked
  // at once the row is written, when their copies are settled. Any other
  // row is undone (nothing it did is seen: no host code ran, and the kinds
  // it folded fold the same again) and left to write_seen; when that is
  // common the quick way is given up.
  template <class S>
  bool write_seen_quick(S& out, const SeenRecord& seen) {
    ++quick_tried_;
    PyObject* const* values = tables_.values.data() + seen.offset;
    const size_t have = seen.count;
    // The next row's strs are read from memory meanwhile.
    for (size_t k = seen.offset + have, e = std::min(k + have, tables_.values.size()); k < e; ++k) {
      __builtin_prefetch(tables_.values[k]);
      __builtin_prefetch(reinterpret_cast<const char*>(tables_.values[k]) + 64);
    }
    const size_t row_at = out.size();
    struct Copied {
      size_t at;
      size_t len;
    };
    std::array<Copied, kMaxQuickCells> strs;
    size_t copied = 0;
    LlmColumn* const columns = tables_.columns.data();
    for (size_t c = 0; c < have; ++c) {
      const bool sep = c != 0;
      PyObject* v = values[c];
      LlmColumn& column = columns[c];
      PyTypeObject* type = Py_TYPE(v);
      if (type == &PyUnicode_Type) {
        char32_t* w = out.room_after(sep, ',', kShortStr);
        size_t len = kShortStr;
        if constexpr (sizeof(wchar_t) == sizeof(char32_t)) {
          const Py_ssize_t got = PyUnicode_AsWideChar(v, reinterpret_cast<wchar_t*>(w), kShortStr);
          if (got < 0) return undo(out, row_at);
          len = static_cast<size_t>(got);
        }
        if (len >= kShortStr) {
          const Py_ssize_t n = PyUnicode_GetLength(v);
          if (n < 0) return undo(out, row_at);
          len = static_cast<size_t>(n);
          w = out.room(sep + len) + sep;
          if (!PyUnicode_AsUCS4(v, reinterpret_cast<Py_UCS4*>(w), n, 0)) return undo(out, row_at);
        }
        if (len == 0) {
          out.done(w);
          out += text::kEmptyTextToken;
        } else {
          strs[copied++] = {static_cast<size_t>(w - out.at(0)), len};
          out.done(w + len);
        }
        if (column.kind != Kind::Str) column.kind = fold(column.kind, Kind::Str);
      } else if (type == &PyLong_Type) {
        // Ints beyond 64 bits take str(), which may fail: before it, the
        // strs before must have been looked at.
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) return undo(out, row_at);
        if (sep) out += ',';
        char digits[24];
        out.put(std::string_view(digits, static_cast<size_t>(text::write_i64(digits, x) - digits)));
        if (column.kind != Kind::Int) column.kind = fold(column.kind, Kind::Int);
      } else if (type == &PyFloat_Type) {
        put_float_cell(out, sep, column, PyFloat_AsDouble(v));
      } else if (v == Py_None) {
        put_null_cell(out, sep, column);
      } else if (type == &PyBool_Type) {
        put_bool_cell(out, sep, column, v == Py_True);
      } else {
        return undo(out, row_at);
      }
    }
    // The scan reads whole steps: room past the text for the last one.
    out.room(kScanStep);
    const char32_t* text = out.at(0);
    const size_t row_units = out.size() - row_at;
    if (row_units < 64) {
      // A short row is looked at whole, a step at a time; only the strs' units count.
      uint64_t in_strs = 0;
      for (size_t k = 0; k < copied; ++k)
        in_strs |= ((uint64_t{1} << strs[k].len) - 1) << (strs[k].at - row_at);
      uint64_t found = 0;
      for (size_t at = 0; at < row_units; at += kScanStep)
        found |= static_cast<uint64_t>(step_marks(text + row_at + at)) << at;
      if (found & in_strs) return undo(out, row_at);
      copied = 0;
    }
    for (size_t k = 0; k < copied; ++k) {
      const char32_t* w = text + strs[k].at;
      const size_t len = strs[k].len;
      if (len <= kScanStep ? scan_short(w, len) : scan_code_points(w, len)) return undo(out, row_at);
    }
    for (size_t c = have; c < tables_.columns.size(); ++c) put_char_after(out, c != 0, text::kNullChar);
    return true;
  }

  // Any failure here is met again, in its turn, by write_seen.
  template <class S>
  bool undo(S& out, size_t row_at) {
    PyErr_Clear();
    out.done(out.at(row_at));
    // Undone rows cost twice: past one in sixteen, every row goes the careful way.
    if (++undone_ > 16 && undone_ * 16 > quick_tried_) quick_rows_ = false;
    return false;
  }

  // One ASCII unit after a comma when `sep` is set.
  template <class S>
  [[gnu::always_inline]] static void put_char_after(S& out, bool sep, char c) {
    auto* w = out.room_after(sep, ',', 1);
    *w = static_cast<typename S::Unit>(c);
    out.done(w + 1);
  }

  // The cells of a float, None and a bool, alike in every way a row is
  // written: the token after a comma when `sep` is set, and the column's kind.
  template <class S>
  [[gnu::always_inline]] static void put_float_cell(S& out, bool sep, LlmColumn& column, double x) {
    if constexpr (S::kWide) {
      if (sep) out += ',';
      write_float(out, x);
    } else {
      out.done(text::write_float(out.room_after(sep, ',', text::kFloatRoom), x));
    }
    if (column.kind != Kind::Float) column.kind = fold(column.kind, Kind::Float);
  }
  template <class S>
  [[gnu::always_inline]] static void put_null_cell(S& out, bool sep, LlmColumn& column) {
    put_char_after(out, sep, text::kNullChar);
    if (column.kind == Kind::Unset) column.kind = Kind::Null;
  }
  template <class S>
  [[gnu::always_inline]] static void put_bool_cell(S& out, bool sep, LlmColumn& column, bool b) {
    put_char_after(out, sep, b ? text::kTrueChar : text::kFalseChar);
    if (column.kind != Kind::Bool) column.kind = fold(column.kind, Kind::Bool);
  }

  // The record's cells from column `first` on, each looked up by name.
  template <class S>
  void write_record(S& out, PyObject* record, size_t first = 0) {
    for (size_t c = first; c < tables_.columns.size(); ++c) {
      if (c) out += ',';
      ++host_code_runs;
      LlmColumn& column = tables_.columns[c];
      if (!column.lookup) column.lookup = py::new_str(column.name);
      PyObject* found = PyDict_GetItemWithError(record, column.lookup.get());
      if (!found) {
        if (PyErr_Occurred()) throw py::PythonError{};
        out += text::kNullChar;
        continue;
      }
      Ref value = Ref::borrow(found);
      put(out, column, value.get());
    }
  }

  template <class S>
  static void put(S& out, LlmColumn& column, PyObject* value) {
    if (value == Py_None) {
      out += text::kNullChar;
      if (column.kind == Kind::Unset) column.kind = Kind::Null;
      return;
    }
    column.kind = fold(column.kind, write_value(out, value, 1));
  }

  PyObject* items_;
  Py_ssize_t n_;
  Tables tables_;
  std::unordered_map<std::string_view, size_t, text::KeyedTextHash> index_;
  bool indexed_ = false;  // index_ holds every column
  KeyColumns key_columns_;
  // Whether a placed row was written: each of its cells stands for a lookup,
  // after which every row reads the rest of its cells by lookup once a
  // value's host code ran, as rows read after lookups always did.
  bool looked_up_ = false;
  std::vector<Ref> held_;
  static constexpr size_t kMaxQuickCells = 16;
  bool quick_rows_ = true;
  size_t undone_ = 0;
  size_t quick_tried_ = 0;
  KnownStrs known_;
};

}  // namespace

bool value_needs_quoting(std::string_view text) { return text::llm_text_needs_quoting(text); }

namespace {

bool are_records(PyObject* items) { return PyList_Size(items) > 0 && PyDict_Check(PyList_GetItem(items, 0)); }

// A list that does not begin with a dict: each item a value of its own line.
template <class Buffer>
void encode_values(PyObject* items, Buffer& text) {
  text.clear();
  Sink<Buffer> out(text);
  out += "L|";
  // The items the list has at the start, fewer if host code shortens it.
  const Py_ssize_t n = PyList_Size(items);
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(items); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(items, i));
    out += '\n';
    write_value(out, item.get(), 1);
  }
  out.finish();
}

template <class Buffer>
void encode_records(RecordsWriter& records, Buffer& text) {
  text.clear();
  Sink<Buffer> out(text);
  records.write(out);
  out.finish();
}

template <class Buffer>
void encode_into(PyObject* items, Buffer& text) {
  if (!are_records(items)) return encode_values(items, text);
  RecordsWriter records(items);
  encode_records(records, text);
}

// Whether a list of other values is better made a str from code points.
bool wide_pays(PyObject* items) {
  WidthSample sample;
  const Py_ssize_t n = std::min<Py_ssize_t>(PyList_Size(items), WidthSample::kItems);
  for (Py_ssize_t i = 0; i < n; ++i) sample.add_item(PyList_GetItem(items, i));
  return sample.wide();
}

// A str from code points; wchar_t holds them where it has 32 bits.
Ref str_of_code_points(const CodePoints& units) {
  if constexpr (sizeof(wchar_t) == sizeof(char32_t)) {
    return py::check(PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(units.data()),
                                            static_cast<Py_ssize_t>(units.size())));
  } else {
    int order = std::endian::native == std::endian::little ? -1 : 1;
    return py::check(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(units.data()),
                                           static_cast<Py_ssize_t>(units.size() * sizeof(char32_t)), nullptr,
                                           &order));
  }
}

}  // namespace

void encode_llm_records(PyObject* items, std::string& text) { encode_into(items, text); }

std::string encode_llm_records(PyObject* items) {
  std::string out;
  encode_llm_records(items, out);
  return out;
}

namespace {

// The str of the text `encode` writes into a kept buffer of code points or of UTF-8.
template <class Encode>
Ref make_str(bool wide, Encode&& encode) {
  if (wide) {
    auto units = scratch::take<CodePoints>();
    encode(units);
    Ref text = str_of_code_points(units);
    scratch::give(std::move(units));
    return text;
  }
  auto bytes = scratch::take<Bytes>();
  encode(bytes);
  Ref text = py::new_str({bytes.data(), bytes.size()});
  scratch::give(std::move(bytes));
  return text;
}

}  // namespace

Ref encode_llm_str(PyObject* items) {
  if (!are_records(items)) return make_str(wide_pays(items), [&](auto& text) { encode_values(items, text); });
  RecordsWriter records(items);
  return make_str(records.wide_pays(), [&](auto& text) { encode_records(records, text); });
}

}  // namespace keldo::columnar
