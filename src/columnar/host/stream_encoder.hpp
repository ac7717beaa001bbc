// KeldoStreamEncoder: records buffered as cells against the columns the first
// record fixes, encoded at finish as one binary payload per window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "columnar/cells.hpp"
#include "columnar/host/seen_strings.hpp"
#include "py/ref.hpp"

namespace keldo::columnar {

struct StreamEncoderState {
  // A fresh interner has room for 128 strings in 256 slots.
  static constexpr size_t kInternerStart = 128;

  // The buffered rows column by column, `rows` cells each: a window of all
  // rows is then encoded from them in place.
  std::vector<std::vector<Cell>> cells;
  std::vector<Cell*> column_data;  // where each column's cells start
  uint64_t rows = 0;
  std::vector<uint32_t> columns;  // interner ids of the column names
  StringInterner interner{kInternerStart};
  uint64_t pool_size_limit = 64;
  uint64_t chunk_size = 65536;
  bool columns_fixed = false;

  // Host strings of the column names, taken from the strs kept for column
  // names (key_str) once the columns are fixed, and
  // per column the last record key found equal to its name, so that the
  // next record's same key object matches by identity alone.
  std::vector<py::Ref> names;
  std::vector<py::Ref> keys;
};

// Appends one record (a host dict) as a row. A record that fails leaves the
// state exactly as it was before the call. `expected` is how many more
// records the call is likely to feed, for the first reservation.
void stream_feed_record(StreamEncoderState& state, PyObject* record, SeenStrings& seen, size_t expected);
// One payload per window of chunk_size rows (one for all rows when they fit)
// as a host list of bytes; the state then holds the reset values, also when
// the list cannot be made.
py::Ref stream_finish(StreamEncoderState& state);
void stream_reset(StreamEncoderState& state);

struct StreamEncoder;
std::unique_ptr<StreamEncoder> new_stream_encoder(uint64_t pool_size_limit, uint64_t chunk_size);

struct StreamEncoder {
  py::Ref repr() const;
  ~StreamEncoder();

  StreamEncoderState state;
};

}  // namespace keldo::columnar
