// Typed cells held by columns, and the string interner they point into.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/hash.hpp"

namespace keldo::columnar {

enum class CellTag : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, String = 4 };

struct Cell {
  CellTag tag = CellTag::Null;
  uint8_t bool_value = 0;
  uint32_t string_id = 0;
  union {
    int64_t i;
    double f;
  } number{0};

  static Cell null() { return {}; }
  static Cell boolean(bool v) {
    Cell c;
    c.tag = CellTag::Bool;
    c.bool_value = v ? 1 : 0;
    return c;
  }
  static Cell integer(int64_t v) {
    Cell c;
    c.tag = CellTag::Int;
    c.number.i = v;
    return c;
  }
  static Cell floating(double v) {
    Cell c;
    c.tag = CellTag::Float;
    c.number.f = v;
    return c;
  }
  static Cell string(uint32_t id) {
    Cell c;
    c.tag = CellTag::String;
    c.string_id = id;
    return c;
  }
};

// Equality used for runs: same tag and payload, doubles by bit pattern. The
// factories leave the fields a tag does not use at zero, so comparing every
// field compares exactly the payload.
inline bool same_cell(const Cell& a, const Cell& b) {
  return a.tag == b.tag && a.bool_value == b.bool_value && a.string_id == b.string_id &&
         a.number.i == b.number.i;
}

// Strings hash by their bytes; ids are their own hash.
struct StringKeyHasher {
  uint64_t operator()(std::string_view s) const { return text::hash_bytes(s); }
  uint64_t operator()(uint32_t key) const { return key; }
};

// Strings in first-seen order; a string's id is its position.
class StringInterner {
 public:
  explicit StringInterner(size_t expected = 0) { reserve(expected); }

  uint32_t intern(std::string_view s);
  size_t size() const { return offsets_.size(); }
  std::string_view text(uint32_t id) const {
    return {bytes_.data() + offsets_[id], static_cast<size_t>(ends_[id] - offsets_[id])};
  }

 private:
  void reserve(size_t n);
  void grow();

  std::string bytes_;
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> ends_;
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> slots_;  // id + 1, 0 when empty
  size_t mask_ = 0;
  unsigned shift_ = 60;
  // The byte hash carries entropy upwards only: index by the top bits.
  size_t slot_of(uint64_t h) const { return static_cast<size_t>(h >> shift_); }
};

// A list of dicts held by columns: column c is named by interner id c.
struct ColumnStore {
  std::vector<uint32_t> name_ids;
  std::vector<std::vector<Cell>> columns;
  StringInterner interner;
  size_t column_count() const { return name_ids.size(); }
};

// The cell at row r, null past the end of a column that user code shortened.
inline const Cell& cell_at(const std::vector<Cell>& column, size_t r) {
  static const Cell null_cell{};
  return r < column.size() ? column[r] : null_cell;
}

}  // namespace keldo::columnar
