// Typed cells held by columns, and the string interner they point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text/hash.hpp"

namespace keldo::columnar {

enum class CellTag : uint8_t { Null = 0, Bool = 1, Int = 2, Float = 3, String = 4 };

struct Cell {
  CellTag tag = CellTag::Null;
  uint8_t bool_value = 0;
  uint16_t zero = 0;  // named, so that the first eight bytes are all set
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

// Whether two cells differ in tag or payload, doubles by bit pattern: the
// inequality that run counts use. The factories leave the fields a tag does
// not use at zero, so comparing every field compares exactly the payload:
// two words, without a branch (a count over cells of random runs would
// mispredict one).
inline bool cells_differ(const Cell& a, const Cell& b) {
  static_assert(sizeof(Cell) == 16 && offsetof(Cell, number) == 8);
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, &a, 8);
  std::memcpy(&a1, reinterpret_cast<const char*>(&a) + 8, 8);
  std::memcpy(&b0, &b, 8);
  std::memcpy(&b1, reinterpret_cast<const char*>(&b) + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) != 0;
}

// Strings in first-seen order; a string's id is its position. The strings
// come from outside, so the fast hash's probes are counted: past what
// random strings cost, the table moves to the keyed hash for the rest of its
// life, and strings made to share a hash cost what random ones do. Ids do
// not depend on the hash.
class StringInterner {
 public:
  // The buffers an interner is made of, kept from one call to the next.
  struct Tables {
    std::string bytes;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> hashes;
    std::vector<uint32_t> slots;
  };

  explicit StringInterner(size_t expected = 0) { reserve(expected); }
  // The same in buffers kept from an earlier call (emptied first): they save
  // faulting in fresh pages and growing them string by string.
  StringInterner(size_t expected, Tables&& kept);
  // Makes room for `n` strings in all, so that the table need not grow on
  // the way there.
  void expect(size_t n) {
    size_t cap = slots_.size();
    while (2 * n > cap) cap *= 2;
    if (cap != slots_.size()) grow(cap);
  }

  // Hands the buffers out, leaving no strings.
  Tables release_tables();
  // Keeps the bytes in a buffer of their own size and hands the other out;
  // kept tables with room to spare go back for copies of their size, so
  // that an interner held long holds no more than it uses.
  std::string shrink_bytes();

  uint32_t intern(std::string_view s);
  size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::string_view text(uint32_t id) const {
    return {bytes_.data() + offsets_[id], static_cast<size_t>(offsets_[id + 1] - offsets_[id])};
  }

 private:
  void reserve(size_t n);
  void grow(size_t cap);
  uint64_t hash_of(std::string_view s) const {
    if (keyed_) [[unlikely]]
      return keyed_hash_of(s);
    return text::hash_bytes_wide(s);
  }
  static uint64_t keyed_hash_of(std::string_view s);  // out of line: the fast path stays small
  // Random strings step over fewer than kProbesPerLookup slots past the
  // first per lookup on average; strings that share a hash, or the top bits
  // that index the table, step over many more, and past that allowance (and
  // kFirstCredit) the table moves to the keyed hash. Lookups that end at
  // their first slot, nearly all of them, only count themselves.
  static constexpr uint64_t kProbesPerLookup = 3;
  static constexpr uint64_t kFirstCredit = 256;
  void charge(size_t steps) {
    steps_ += steps;
    if (steps_ > kProbesPerLookup * lookups_ + kFirstCredit) use_keyed_hash();
  }
  void use_keyed_hash();

  std::string bytes_;
  // Where each string starts, and one more entry where the last one ends.
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> hashes_;  // by id
  std::vector<uint32_t> slots_;   // id + 1, 0 when empty
  size_t mask_ = 0;
  unsigned shift_ = 60;
  bool kept_tables_ = false;  // its buffers came from the kept ones
  bool keyed_ = false;
  uint64_t lookups_ = 0;
  uint64_t steps_ = 0;  // slots stepped over past the first, in all lookups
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
