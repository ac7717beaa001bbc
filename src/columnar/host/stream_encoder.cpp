#include "columnar/host/stream_encoder.hpp"

#include <algorithm>

#include "columnar/analysis.hpp"
#include "columnar/binary_writer.hpp"
#include "columnar/host/class_specs.hpp"
#include "columnar/host/reader_support.hpp"
#include "columnar/host/store.hpp"
#include "columnar/scratch.hpp"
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

// The column buffers go back to the kept ones for later calls.
void give_cells(StreamEncoderState& state) {
  for (auto& column : state.cells) scratch::give(std::move(column));
  state.cells.clear();
  state.column_data.clear();
}

void fix_columns(StreamEncoderState& state, PyObject* record) {
  const auto columns = static_cast<size_t>(PyDict_Size(record));
  state.columns.reserve(columns);
  state.cells.reserve(columns);
  state.column_data.reserve(columns);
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
// name's bytes are equal to it for the dict too, and are held for the next
// record.
bool key_names_column(PyObject* key, size_t c, StreamEncoderState& state) {
  if (key == state.keys[c].get() || key == state.names[c].get()) return true;
  if (!PyUnicode_CheckExact(key) || !py::utf8_equals(key, state.interner.text(state.columns[c])))
    return false;
  state.keys[c] = Ref::borrow(key);
  return true;
}

// Every column gets room for the row at `rows` and, when it must grow, for
// the `expected` rows after it too. Cells past `rows` are left over from
// growth or from a failed record, and are cut off before encoding.
void room_for_row(StreamEncoderState& state, size_t expected) {
  const size_t rows = static_cast<size_t>(state.rows);
  // The columns always have one size.
  if (state.cells.empty() || rows < state.cells[0].size()) return;
  const size_t room = std::max({rows + std::max<size_t>(expected, 1), 2 * state.cells[0].size(), size_t{16}});
  state.column_data.clear();
  for (auto& column : state.cells) {
    column.resize(room);
    state.column_data.push_back(column.data());
  }
}

void read_row(StreamEncoderState& state, PyObject* record, SeenStrings& seen) {
  const size_t columns = state.columns.size();
  const size_t row = static_cast<size_t>(state.rows);
  if (state.names.size() != columns) {
    state.names.clear();
    state.keys.clear();
    state.names.reserve(columns);
    for (uint32_t id : state.columns) state.names.push_back(key_str(state.interner.text(id)));
    state.keys.resize(columns);
  }
  Cell* const* cells = state.column_data.data();
  auto put = [&](size_t c, const Cell& cell) { cells[c][row] = cell; };
  size_t c = 0;
  // A record in the first record's key order is read by walking it; from the
  // first key out of order, or once user code ran, by looking the names up.
  if (static_cast<size_t>(PyDict_Size(record)) == columns) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (c < columns && PyDict_Next(record, &pos, &k, &v)) {
      if (!key_names_column(k, c, state)) break;
      if (PyUnicode_CheckExact(v)) {
        put(c, Cell::string(seen.intern(v, state.interner)));
      } else if (PyFloat_CheckExact(v)) {
        put(c, Cell::floating(PyFloat_AsDouble(v)));
      } else if (v == Py_None) {
        put(c, Cell::null());
      } else if (v == Py_True || v == Py_False) {
        put(c, Cell::boolean(v == Py_True));
      } else {
        int overflow = 0;
        const long long x = PyLong_CheckExact(v) ? PyLong_AsLongLongAndOverflow(v, &overflow) : 0;
        if (PyLong_CheckExact(v) && !overflow && !(x == -1 && PyErr_Occurred())) {
          put(c, Cell::integer(x));
        } else {
          if (PyLong_CheckExact(v)) PyErr_Clear();
          // The general conversion, which may run user code: the value is held meanwhile.
          Ref value = Ref::borrow(v);
          bool ran_user_code = false;
          put(c, cell_from_value(value.get(), state.interner, ran_user_code));
          if (ran_user_code) {
            seen.forget();
            ++c;
            break;
          }
        }
      }
      ++c;
    }
  }
  for (; c < columns; ++c) {
    // The lookup may run a key's __eq__; the found value is held while converted.
    PyObject* found = PyDict_GetItemWithError(record, state.names[c].get());
    if (!found) {
      if (PyErr_Occurred()) throw py::PythonError{};
      put(c, Cell::null());
      continue;
    }
    Ref value = Ref::borrow(found);
    put(c, cell_from_value(value.get(), state.interner));
    // The lookup may have run a key's __eq__, the conversion user code.
    seen.forget();
  }
}

// When the shared interner is much larger than a window, the window gets a
// compact copy holding only its own strings, in the shared order: the pool's
// tie-break by id then picks the same strings while the work stays
// proportional to the window instead of to everything fed.
void compact_strings(std::vector<uint32_t>& name_ids, std::vector<std::vector<Cell>>& columns,
                     StringInterner& local, const StringInterner& shared) {
  std::vector<uint32_t> ids(name_ids);
  for (const auto& column : columns)
    for (const Cell& c : column)
      if (c.tag == CellTag::String) ids.push_back(c.string_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  local = StringInterner(ids.size());
  for (uint32_t id : ids) local.intern(shared.text(id));
  auto local_id = [&](uint32_t id) {
    return static_cast<uint32_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  for (uint32_t& id : name_ids) id = local_id(id);
  for (auto& column : columns)
    for (Cell& c : column)
      if (c.tag == CellTag::String) c.string_id = local_id(c.string_id);
}

// The buffered cells as the writers' columns, each buffer freed once copied
// (a kept one would stay resident beside the columns), so that the two forms
// of one column at most are held at once.
std::vector<CellColumn> writer_columns(std::vector<std::vector<Cell>>& cells) {
  std::vector<CellColumn> columns;
  columns.reserve(cells.size());
  for (auto& column : cells) {
    columns.push_back(CellColumn::of(column.data(), column.size(), scratch::payloads(column.size())));
    std::vector<Cell>().swap(column);
  }
  return columns;
}

Ref encode_payload(const std::vector<uint32_t>& name_ids, std::vector<std::vector<Cell>>& cells,
                   const StringInterner& interner, uint64_t count, uint64_t pool_size_limit) {
  std::vector<CellColumn> columns = writer_columns(cells);
  const ColumnAnalysis a = analyse_columns(columns, interner, pool_size_limit, true);
  // Room for what most payloads take: pages past the written end are never touched.
  std::string payload = scratch::bytes(64 + 12 * name_ids.size() + 12 * count * name_ids.size());
  write_binary_form(payload, name_ids, columns, interner, count, a.pool, a.strategies, a.kinds);
  for (auto& column : columns) scratch::give(column.release_payloads());
  Ref bytes = py::new_bytes(payload);
  scratch::give(std::move(payload));
  return bytes;
}

bool needs_compact_strings(const StreamEncoderState& state, uint64_t count) {
  const size_t columns = state.columns.size();
  return state.interner.size() > 2 * (count * columns + columns) + 1024;
}

// The buffered cells of all rows are used up when one window holds them all.
Ref encode_window(StreamEncoderState& state, uint64_t first, uint64_t count) {
  const size_t columns = state.columns.size();
  // All rows from the buffered columns themselves.
  if (first == 0 && count == state.rows && !needs_compact_strings(state, count))
    return encode_payload(state.columns, state.cells, state.interner, count, state.pool_size_limit);
  std::vector<uint32_t> name_ids = state.columns;
  std::vector<std::vector<Cell>> window(columns);
  for (size_t c = 0; c < columns; ++c) {
    const auto begin = state.cells[c].begin() + static_cast<std::ptrdiff_t>(first);
    window[c] = scratch::cells(count);
    window[c].assign(begin, begin + static_cast<std::ptrdiff_t>(count));
  }
  StringInterner local;
  const bool compact = needs_compact_strings(state, count);
  if (compact) compact_strings(name_ids, window, local, state.interner);
  return encode_payload(name_ids, window, compact ? local : state.interner, count, state.pool_size_limit);
}

}  // namespace

void stream_feed_record(StreamEncoderState& state, PyObject* record, SeenStrings& seen, size_t expected) {
  const size_t interned = state.interner.size();
  const size_t column_count = state.columns.size();
  const bool fixed = state.columns_fixed;
  try {
    if (!state.columns_fixed) {
      fix_columns(state, record);
      give_cells(state);
      for (size_t c = 0; c < state.columns.size(); ++c) state.cells.push_back(scratch::cells(expected));
    }
    room_for_row(state, expected);
    read_row(state, record, seen);
    ++state.rows;
  } catch (...) {
    if (!fixed) give_cells(state);
    state.columns.resize(column_count);
    state.columns_fixed = fixed;
    state.names.clear();
    state.keys.clear();
    // Ids past the kept strings are gone with them.
    seen.forget();
    truncate_interner(state.interner, interned);
    throw;
  }
}

Ref stream_finish(StreamEncoderState& state) {
  struct ResetOnExit {
    StreamEncoderState& state;
    ~ResetOnExit() { stream_reset(state); }
  } reset_on_exit{state};
  const uint64_t rows = state.rows;
  if (rows == 0) {
    Ref list = py::new_list(1);
    py::list_set(list.get(), 0, py::new_bytes(kBinaryMagic));
    return list;
  }
  for (auto& column : state.cells) column.resize(static_cast<size_t>(rows));
  std::vector<Ref> payloads;
  for (uint64_t first = 0; first < rows; first += state.chunk_size)
    payloads.push_back(encode_window(state, first, std::min(state.chunk_size, rows - first)));
  return py::list_of(std::move(payloads));
}

void stream_reset(StreamEncoderState& state) {
  give_cells(state);
  state.rows = 0;
  state.columns.clear();
  // The tables of a few strings are kept for the next records; those of many
  // are given back, so that an encoder held long holds no more than a fresh one.
  if (state.interner.size() <= StreamEncoderState::kInternerStart) {
    state.interner = StringInterner(StreamEncoderState::kInternerStart, state.interner.release_tables());
  } else {
    state.interner = StringInterner(StreamEncoderState::kInternerStart);
  }
  state.columns_fixed = false;
  state.names.clear();
  state.keys.clear();
}

std::unique_ptr<StreamEncoder> new_stream_encoder(uint64_t pool_size_limit, uint64_t chunk_size) {
  auto self = std::make_unique<StreamEncoder>();
  self->state.pool_size_limit = pool_size_limit;
  self->state.chunk_size = std::max<uint64_t>(chunk_size, 256);
  return self;
}

StreamEncoder::~StreamEncoder() { give_cells(state); }

namespace {

Ref feed_record(StreamEncoder& self, PyObject* record) {
  SeenStrings seen(self.state.keys.size());
  stream_feed_record(self.state, record, seen, 0);
  return py::none();
}

Ref feed_records(StreamEncoder& self, PyObject* records) {
  const Py_ssize_t start = PyList_Size(records);
  StreamEncoderState& state = self.state;
  SeenStrings seen(static_cast<size_t>(std::max<Py_ssize_t>(start, 0)) *
                   std::max<size_t>(state.keys.size(), 1));
  // Room for every record of the list at once, instead of growing step by step.
  const size_t expected = start > 0 ? static_cast<size_t>(start) : 0;
  const size_t interned_before = state.interner.size();
  // Once a quarter of a long list is read, the interner's table is sized for
  // the strings that rate projects, instead of doubling on the way there.
  const Py_ssize_t projection_at = std::max<Py_ssize_t>(256, start / 4);
  for (Py_ssize_t i = 0; i < start && i < PyList_Size(records); ++i) {
    if (i == projection_at) {
      const double added = static_cast<double>(state.interner.size() - interned_before);
      state.interner.expect(
          state.interner.size() +
          static_cast<size_t>(added * static_cast<double>(start - i) / static_cast<double>(i)));
    }
    Ref item = Ref::borrow(PyList_GetItem(records, i));
    if (!item) throw py::PythonError{};
    if (!PyDict_Check(item.get())) py::throw_downcast(item.get(), "dict");
    stream_feed_record(state, item.get(), seen, expected - static_cast<size_t>(i));
  }
  return py::none();
}

Ref record_count(StreamEncoder& self) { return py::new_uint(self.state.rows); }

Ref finish(StreamEncoder& self) { return stream_finish(self.state); }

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
