// Typed cells held by columns, and the string interner they point into.
#pragma once

#include <bit>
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

  // Hands the buffers out, leaving no tables: the interner may then only be
  // assigned or destroyed, as its two callers do at once.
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

// One column's cells in eight bytes each: the payloads, and a tag per cell
// only once the column holds more than one tag (most columns hold one kind,
// and then the tag is kept once). A payload is a cell's int, the bit pattern
// of its double, its string id, 0 or 1 for a bool, 0 for null.
class CellColumn {
 public:
  CellColumn() = default;
  // Payloads in a buffer kept from an earlier call (emptied first).
  explicit CellColumn(std::vector<uint64_t>&& kept, size_t capacity) : payloads_(std::move(kept)) {
    payloads_.clear();
    payloads_.reserve(capacity);
  }
  // The cells of a column held as cells, in order.
  static CellColumn of(const Cell* cells, size_t n, std::vector<uint64_t>&& kept = {});

  size_t size() const { return payloads_.size(); }
  bool empty() const { return payloads_.empty(); }
  // Whether every cell has the tag `only_tag` without a tag per cell.
  bool uniform() const { return !tagged_; }
  CellTag only_tag() const { return only_; }
  const uint8_t* tags() const { return tags_.data(); }
  const uint64_t* payloads() const { return payloads_.data(); }

  CellTag tag(size_t i) const { return tagged_ ? static_cast<CellTag>(tags_[i]) : only_; }
  uint64_t payload(size_t i) const { return payloads_[i]; }
  int64_t int_at(size_t i) const { return static_cast<int64_t>(payloads_[i]); }
  double float_at(size_t i) const { return std::bit_cast<double>(payloads_[i]); }
  uint32_t id_at(size_t i) const { return static_cast<uint32_t>(payloads_[i]); }
  Cell operator[](size_t i) const { return cell_of(tag(i), payloads_[i]); }
  // The cell at row r, null past the end of a column that user code shortened.
  Cell at_or_null(size_t r) const { return r < size() ? (*this)[r] : Cell::null(); }
  // Whether cells i and j differ in tag or payload (doubles by bit pattern).
  bool differ(size_t i, size_t j) const {
    return (payloads_[i] != payloads_[j]) | (tagged_ && tags_[i] != tags_[j]);
  }

  [[gnu::always_inline]] void push_back(const Cell& c) {
    if ((c.tag != only_) & !tagged_) [[unlikely]]
      start_tags(c.tag);
    // Sparse and mixed columns take a tag per cell: pushed here, not in a
    // call, since every cell of such a column comes this way.
    if (tagged_) tags_.push_back(static_cast<uint8_t>(c.tag));
    payloads_.push_back(payload_of(c));
  }
  void pop_back() {
    payloads_.pop_back();
    if (tagged_) tags_.pop_back();
  }
  // Cut to n cells, or padded to n with nulls.
  void resize(size_t n) {
    while (size() > n) pop_back();
    while (size() < n) push_back(Cell::null());
  }
  // Hands the payloads' buffer out, leaving no cells.
  std::vector<uint64_t> release_payloads() {
    tags_.clear();
    tagged_ = false;
    only_ = CellTag::Null;
    return std::move(payloads_);
  }

  // The factories leave the fields a tag does not use at zero, so the one
  // field a cell uses is all its fields or'ed together: no branch on the tag.
  static uint64_t payload_of(const Cell& c) {
    return std::bit_cast<uint64_t>(c.number) | c.string_id | c.bool_value;
  }
  static Cell cell_of(CellTag tag, uint64_t payload) {
    Cell c;
    c.tag = tag;
    c.bool_value = tag == CellTag::Bool ? static_cast<uint8_t>(payload != 0) : 0;
    c.string_id = tag == CellTag::String ? static_cast<uint32_t>(payload) : 0;
    c.number.i = tag == CellTag::Int || tag == CellTag::Float ? static_cast<int64_t>(payload) : 0;
    return c;
  }

 private:
  // A cell of another tag than the column's so far: the first cell's tag
  // becomes the column's, or the column's one tag is written out for every
  // cell before it.
  [[gnu::noinline]] void start_tags(CellTag tag) {
    if (payloads_.empty()) {
      only_ = tag;
      return;
    }
    tags_.reserve(payloads_.capacity());
    tags_.assign(payloads_.size(), static_cast<uint8_t>(only_));
    tagged_ = true;
  }

  std::vector<uint64_t> payloads_;
  std::vector<uint8_t> tags_;  // empty while the column holds one tag
  bool tagged_ = false;        // tags_ holds every cell's tag
  CellTag only_ = CellTag::Null;
};

// A list of dicts held by columns: column c is named by interner id c.
struct ColumnStore {
  std::vector<uint32_t> name_ids;
  std::vector<CellColumn> columns;
  StringInterner interner;
  size_t column_count() const { return name_ids.size(); }
};

}  // namespace keldo::columnar
