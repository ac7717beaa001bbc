#include "columnar/host/stream_encoder.hpp"

#include <algorithm>

#include "columnar/analysis.hpp"
#include "columnar/binary_writer.hpp"
#include "columnar/host/class_specs.hpp"
#include "columnar/host/store.hpp"
#include "text/decimal.hpp"

namespace keldo::columnar {

using py::Ref;

namespace {

// Drops the strings interned after the first `keep`; those keep their ids.
void truncate_interner(StringInterner& interner, size_t keep) {
  if (interner.size() == keep) return;
  StringInterner kept(std::max(keep, StreamEncoderState::kInternerStart));
  for (size_t id = 0; id < keep; ++id) kept.intern(interner.text(static_cast<uint32_t>(id)));
  interner = std::move(kept);
}

void fix_columns(StreamEncoderState& state, PyObject* record) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // Only str checks and UTF-8 reads run here: no user code can change the dict.
  while (PyDict_Next(record, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) py::throw_downcast(key, "str");
    state.columns.push_back(state.interner.intern(py::utf8(key)));
  }
  state.columns_fixed = true;
}

// Whether a key of the record names column c: exact str keys with the
// name's bytes are equal to it for the dict too. The last key object found
// for each column is held, so that the next record's same object matches by
// identity alone.
bool key_names_column(PyObject* key, size_t c, std::string_view name, ColumnNameObjects& names) {
  if (key == names.names[c].get() || (!names.keys.empty() && key == names.keys[c].get())) return true;
  if (!PyUnicode_CheckExact(key)) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  if (std::string_view(s, static_cast<size_t>(n)) != name) return false;
  // Held from the second record on: a single record has no next one.
  if (names.keys.empty()) {
    if (names.rows_read == 0) return true;
    names.keys.resize(names.names.size());
  }
  names.keys[c] = Ref::borrow(key);
  return true;
}

uint32_t seen_string_id(PyObject* s, StringInterner& interner, ColumnNameObjects& names) {
  // The table pays for itself over many strings only: the first ones go
  // straight to the interner.
  if (names.seen.empty()) {
    if (++names.uncached <= ColumnNameObjects::kUncached) return interner.intern(py::utf8(s));
    names.seen.resize(ColumnNameObjects::kSeen);
  }
  auto& slot = names.seen[(reinterpret_cast<uintptr_t>(s) >> 4) & (ColumnNameObjects::kSeen - 1)];
  if (slot.object == s && slot.generation == names.generation) return slot.id;
  const uint32_t id = interner.intern(py::utf8(s));
  slot = {s, id, names.generation};
  return id;
}

void read_row(StreamEncoderState& state, PyObject* record, ColumnNameObjects& names, size_t first_cell) {
  const size_t columns = state.columns.size();
  if (names.names.size() != columns) {
    names.names.clear();
    names.keys.clear();
    for (uint32_t id : state.columns) names.names.push_back(py::new_str(state.interner.text(id)));
  }
  state.cells.resize(first_cell + columns);
  size_t c = 0;
  // A record in the first record's key order is read by walking it; from the
  // first key out of order, or once user code ran, by looking the names up.
  if (static_cast<size_t>(PyDict_Size(record)) == columns) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (c < columns && PyDict_Next(record, &pos, &k, &v)) {
      if (!key_names_column(k, c, state.interner.text(state.columns[c]), names)) break;
      if (PyUnicode_CheckExact(v)) {
        state.cells[first_cell + c] = Cell::string(seen_string_id(v, state.interner, names));
        ++c;
        continue;
      }
      Ref value = Ref::borrow(v);
      bool ran_user_code = false;
      state.cells[first_cell + c] = cell_from_value(value.get(), state.interner, ran_user_code);
      ++c;
      if (ran_user_code) {
        names.forget_strings();
        break;
      }
    }
  }
  for (; c < columns; ++c) {
    // The lookup may run a key's __eq__; the found value is held while converted.
    PyObject* found = PyDict_GetItemWithError(record, names.names[c].get());
    if (!found) {
      if (PyErr_Occurred()) throw py::PythonError{};
      continue;
    }
    Ref value = Ref::borrow(found);
    state.cells[first_cell + c] = cell_from_value(value.get(), state.interner);
    // The lookup may have run a key's __eq__, the conversion user code.
    names.forget_strings();
  }
  ++names.rows_read;
}

// The cells of one window, column by column, and the interner they point into.
struct Window {
  std::vector<std::vector<Cell>> columns;
  std::vector<uint32_t> name_ids;
  StringInterner local;
  bool uses_local = false;
};

// When the shared interner is much larger than a window, the window gets a
// compact copy holding only its own strings, in the shared order: the pool's
// tie-break by id then picks the same strings while the work stays
// proportional to the window instead of to everything fed.
void compact_strings(Window& w, const StringInterner& shared) {
  std::vector<uint32_t> ids(w.name_ids);
  for (const auto& column : w.columns)
    for (const Cell& c : column)
      if (c.tag == CellTag::String) ids.push_back(c.string_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  w.local = StringInterner(ids.size());
  for (uint32_t id : ids) w.local.intern(shared.text(id));
  auto local_id = [&](uint32_t id) {
    return static_cast<uint32_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  for (uint32_t& id : w.name_ids) id = local_id(id);
  for (auto& column : w.columns)
    for (Cell& c : column)
      if (c.tag == CellTag::String) c.string_id = local_id(c.string_id);
  w.uses_local = true;
}

std::string encode_window(const StreamEncoderState& state, uint64_t first, uint64_t count) {
  const size_t columns = state.columns.size();
  Window w;
  w.name_ids = state.columns;
  w.columns.resize(columns);
  for (auto& column : w.columns) column.reserve(count);
  for (uint64_t r = first; r < first + count; ++r) {
    const Cell* row = state.cells.data() + r * columns;
    for (size_t c = 0; c < columns; ++c) w.columns[c].push_back(row[c]);
  }
  if (state.interner.size() > 2 * (count * columns + columns) + 1024) compact_strings(w, state.interner);
  const StringInterner& interner = w.uses_local ? w.local : state.interner;

  const ColumnAnalysis a = analyse_columns(w.columns, interner, state.pool_size_limit, true);
  std::string payload;
  // Room for what most payloads take: pages past the written end are never touched.
  payload.reserve(64 + 12 * columns + 12 * count * columns);
  write_binary_form(payload, w.name_ids, w.columns, interner, count, a.pool, a.strategies, true);
  return payload;
}

}  // namespace

void stream_feed_record(StreamEncoderState& state, PyObject* record, ColumnNameObjects& names) {
  const size_t interned = state.interner.size();
  const size_t column_count = state.columns.size();
  const bool fixed = state.columns_fixed;
  const size_t cell_count = state.cells.size();
  try {
    if (!state.columns_fixed) fix_columns(state, record);
    read_row(state, record, names, cell_count);
    ++state.rows;
  } catch (...) {
    state.cells.resize(cell_count);
    state.columns.resize(column_count);
    state.columns_fixed = fixed;
    names.names.clear();
    names.keys.clear();
    // Ids past the kept strings are gone with them.
    names.forget_strings();
    truncate_interner(state.interner, interned);
    throw;
  }
}

std::vector<std::string> stream_finish(StreamEncoderState& state) {
  std::vector<std::string> payloads;
  const uint64_t rows = state.rows;
  if (rows == 0) {
    payloads.emplace_back(kBinaryMagic);
  } else if (rows <= state.chunk_size) {
    payloads.push_back(encode_window(state, 0, rows));
  } else {
    for (uint64_t first = 0; first < rows; first += state.chunk_size)
      payloads.push_back(encode_window(state, first, std::min(state.chunk_size, rows - first)));
  }
  stream_reset(state);
  return payloads;
}

void stream_reset(StreamEncoderState& state) {
  state.cells = {};
  state.rows = 0;
  state.columns = {};
  state.interner = StringInterner(StreamEncoderState::kInternerStart);
  state.columns_fixed = false;
}

std::unique_ptr<StreamEncoder> new_stream_encoder(uint64_t pool_size_limit, uint64_t chunk_size) {
  auto self = std::make_unique<StreamEncoder>();
  self->state.pool_size_limit = pool_size_limit;
  self->state.chunk_size = std::max<uint64_t>(chunk_size, 256);
  return self;
}

namespace {

Ref feed_record(StreamEncoder& self, PyObject* record) {
  ColumnNameObjects names;
  stream_feed_record(self.state, record, names);
  return py::none();
}

Ref feed_records(StreamEncoder& self, PyObject* records) {
  ColumnNameObjects names;
  const Py_ssize_t start = PyList_Size(records);
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(records); ++i) {
    Ref item = Ref::borrow(PyList_GetItem(records, i));
    if (!item) throw py::PythonError{};
    if (!PyDict_Check(item.get())) py::throw_downcast(item.get(), "dict");
    stream_feed_record(self.state, item.get(), names);
  }
  return py::none();
}

Ref record_count(StreamEncoder& self) { return py::new_uint(self.state.rows); }

Ref finish(StreamEncoder& self) {
  std::vector<std::string> payloads = stream_finish(self.state);
  Ref list = py::new_list(0);
  for (const std::string& p : payloads) py::list_append(list.get(), py::new_bytes(p).get());
  return list;
}

Ref reset(StreamEncoder& self) {
  stream_reset(self.state);
  return py::none();
}

inline constexpr auto feed_record_fn = py::fn<&feed_record>("feed_record", py::arg<py::Dict>("record"))
                                           .changing()
                                           .describe("Feed one record dict. Must be called before finish().");
inline constexpr auto feed_records_fn = py::fn<&feed_records>("feed_records", py::arg<py::List>("records"))
                                            .changing()
                                            .describe("Feed multiple records at once (list of dicts).");
inline constexpr auto record_count_fn =
    py::fn<&record_count>("record_count").describe("Number of records fed so far.");
inline constexpr auto finish_fn = py::fn<&finish>("finish").changing().describe(
    "Finish encoding. Returns list of bytes chunks (each <= chunk_size bytes).\n"
    "After finish() the encoder is reset and can be reused.");
inline constexpr auto reset_fn = py::fn<&reset>("reset").changing().describe(
    "Reset the encoder to initial state (called automatically by finish()).");

}  // namespace

Ref StreamEncoder::repr() const {
  std::string out = "KeldoStreamEncoder(records_buffered=";
  text::append_u64(out, state.rows);
  out += ", cols=";
  text::append_u64(out, state.columns.size());
  out += ", pool_limit=";
  text::append_u64(out, state.pool_size_limit);
  out += ')';
  return py::new_str(out);
}

}  // namespace keldo::columnar

namespace keldo::py {

std::vector<PyMethodDef> ClassSpec<columnar::StreamEncoder>::methods() {
  return {
      method_def<columnar::StreamEncoder, columnar::feed_record_fn>(),
      method_def<columnar::StreamEncoder, columnar::feed_records_fn>(),
      method_def<columnar::StreamEncoder, columnar::record_count_fn>(),
      method_def<columnar::StreamEncoder, columnar::finish_fn>(),
      method_def<columnar::StreamEncoder, columnar::reset_fn>(),
  };
}

}  // namespace keldo::py
