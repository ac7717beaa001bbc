// KeldoStreamEncoder: records buffered as cells against the columns the first
// record fixes, encoded at finish as one binary payload per window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "columnar/cells.hpp"
#include "py/ref.hpp"

namespace keldo::columnar {

struct StreamEncoderState {
  // A fresh interner has room for 128 strings in 256 slots.
  static constexpr size_t kInternerStart = 128;

  std::vector<Cell> cells;  // the buffered rows one after another, one cell per column
  uint64_t rows = 0;
  std::vector<uint32_t> columns;  // interner ids of the column names
  StringInterner interner{kInternerStart};
  uint64_t pool_size_limit = 64;
  uint64_t chunk_size = 65536;
  bool columns_fixed = false;
};

// Host strings of the column names, made once per feeding call and shared by
// the records it feeds.
struct ColumnNameObjects {
  std::vector<py::Ref> names;
  std::vector<py::Ref> keys;  // per column, the last record key found equal to its name
  size_t rows_read = 0;

  // Interner ids of exact str values met in this call, by identity. Valid
  // only while no user code ran: until then every value read stays alive in
  // its record, so an address cannot be reused by another string.
  struct SeenString {
    PyObject* object = nullptr;
    uint32_t id = 0;
    uint32_t generation = 0;
  };
  static constexpr size_t kSeen = 1024;
  static constexpr size_t kUncached = 256;
  std::vector<SeenString> seen;
  size_t uncached = 0;
  uint32_t generation = 1;
  void forget_strings() { ++generation; }
};

// Appends one record (a host dict) as a row. A record that fails leaves the
// state exactly as it was before the call.
void stream_feed_record(StreamEncoderState& state, PyObject* record, ColumnNameObjects& names);
// One payload per window of chunk_size rows (one for all rows when they fit),
// then the reset values.
std::vector<std::string> stream_finish(StreamEncoderState& state);
void stream_reset(StreamEncoderState& state);

struct StreamEncoder;
std::unique_ptr<StreamEncoder> new_stream_encoder(uint64_t pool_size_limit, uint64_t chunk_size);

struct StreamEncoder {
  py::Ref repr() const;

  StreamEncoderState state;
};

}  // namespace keldo::columnar
