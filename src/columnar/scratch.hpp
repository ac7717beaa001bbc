// Large buffers kept from one call to the next. Fresh pages for every call
// cost more than the encoding done in them (the allocator hands big blocks
// back to the system on free). Every call runs under the interpreter lock,
// which serialises use of the kept buffers; a call made from host code that
// a writer runs finds the pool's buffers taken and makes its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "columnar/cells.hpp"

namespace keldo::columnar::scratch {

namespace detail {

inline constexpr size_t kKept = 16;
inline constexpr size_t kLargestBytes = size_t{64} << 20;

// One pool per buffer type.
template <class Buffer>
std::vector<Buffer>& kept() {
  static std::vector<Buffer> buffers;
  return buffers;
}

template <class Buffer>
void keep(Buffer&& b) {
  auto& pool = kept<Buffer>();
  if (pool.size() < kKept && b.capacity() * sizeof(typename Buffer::value_type) <= kLargestBytes &&
      b.capacity() > 0) {
    b.clear();
    pool.push_back(std::move(b));
  }
}

}  // namespace detail

// An empty vector or string with at least this capacity.
template <class Buffer>
Buffer take(size_t capacity = 0) {
  auto& pool = detail::kept<Buffer>();
  Buffer b;
  if (!pool.empty()) {
    b = std::move(pool.back());
    pool.pop_back();
    b.clear();
  }
  b.reserve(capacity);
  return b;
}
inline std::vector<Cell> cells(size_t capacity) { return take<std::vector<Cell>>(capacity); }
// The payloads' buffer of a CellColumn.
inline std::vector<uint64_t> payloads(size_t capacity) { return take<std::vector<uint64_t>>(capacity); }
inline std::string bytes(size_t capacity) { return take<std::string>(capacity); }

// The bytes of a store's interner, kept apart from the output buffers: a
// buffer that changed roles would grow to the larger size in both.
struct InternerBytes {
  using value_type = char;
  std::string text;
  size_t capacity() const { return text.capacity(); }
  void clear() { text.clear(); }
  void reserve(size_t n) { text.reserve(n); }
};
inline std::string interner_bytes() { return std::move(take<InternerBytes>().text); }
// Its offsets and slot tables, kept apart for the same reason.
template <class T, int Role>
struct InternerTable {
  using value_type = T;
  std::vector<T> table;
  size_t capacity() const { return table.capacity(); }
  void clear() { table.clear(); }
  void reserve(size_t n) { table.reserve(n); }
};
using InternerOffsets = InternerTable<uint64_t, 0>;
using InternerHashes = InternerTable<uint64_t, 1>;
using InternerSlots = InternerTable<uint32_t, 2>;
inline std::vector<uint64_t> interner_offsets() { return std::move(take<InternerOffsets>().table); }
inline std::vector<uint64_t> interner_hashes() { return std::move(take<InternerHashes>().table); }
inline std::vector<uint32_t> interner_slots() { return std::move(take<InternerSlots>().table); }
inline StringInterner::Tables interner_tables() {
  return {interner_bytes(), interner_offsets(), interner_hashes(), interner_slots()};
}

// Hands buffers back for later calls; too many or too large ones are freed.
template <class T, class A>
void give(std::vector<T, A>&& v) {
  detail::keep(std::move(v));
}
inline void give(std::string&& s) { detail::keep(std::move(s)); }
inline void give_interner_bytes(std::string&& s) { detail::keep(InternerBytes{std::move(s)}); }
inline void give_interner_offsets(std::vector<uint64_t>&& v) { detail::keep(InternerOffsets{std::move(v)}); }
inline void give_interner_hashes(std::vector<uint64_t>&& v) { detail::keep(InternerHashes{std::move(v)}); }
inline void give_interner_slots(std::vector<uint32_t>&& v) { detail::keep(InternerSlots{std::move(v)}); }
inline void give_interner_tables(StringInterner::Tables&& t) {
  give_interner_bytes(std::move(t.bytes));
  give_interner_offsets(std::move(t.offsets));
  give_interner_hashes(std::move(t.hashes));
  give_interner_slots(std::move(t.slots));
}
void give(ColumnStore&& store);

}  // namespace keldo::columnar::scratch
