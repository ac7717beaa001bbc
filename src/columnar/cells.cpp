#include "columnar/cells.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "columnar/scratch.hpp"

namespace keldo::columnar {

namespace {

// Equal bytes, short texts without a library call: two loads of each that
// may overlap cover every byte.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto half = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return word(a) == word(b) && word(a + n - 8) == word(b + n - 8);
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Small tables grow four times over: the strings they hold are few, and a
// list that outgrows one is spared every other rehash.
constexpr size_t kQuadrupleBelow = size_t{1} << 16;

}  // namespace

StringInterner::StringInterner(size_t expected, Tables&& kept)
    : bytes_(std::move(kept.bytes)),
      offsets_(std::move(kept.offsets)),
      hashes_(std::move(kept.hashes)),
      slots_(std::move(kept.slots)),
      kept_tables_(true) {
  bytes_.clear();
  offsets_.clear();
  hashes_.clear();
  reserve(expected);
}

void StringInterner::reserve(size_t n) {
  offsets_.reserve(n + 1);
  if (offsets_.empty()) offsets_.push_back(0);
  hashes_.reserve(n);
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  slots_.assign(cap, 0);
  mask_ = cap - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(cap));
}

StringInterner::Tables StringInterner::release_tables() {
  Tables tables{std::move(bytes_), std::move(offsets_), std::move(hashes_), std::move(slots_)};
  bytes_.clear();
  offsets_.clear();
  hashes_.clear();
  slots_.clear();
  kept_tables_ = false;
  return tables;
}

std::string StringInterner::shrink_bytes() {
  std::string exact(bytes_);
  bytes_.swap(exact);
  if (kept_tables_) {
    // Only a kept table far larger than its use is copied: one grown in this
    // call is at most twice its use, as a fresh one would be, and a copy
    // would only add to the call's peak.
    const auto shrink = [](auto& table, auto give) {
      if (table.capacity() / 2 <= table.size()) return;
      std::remove_reference_t<decltype(table)> copy(table.begin(), table.end());
      table.swap(copy);
      give(std::move(copy));
    };
    shrink(offsets_, [](std::vector<uint64_t>&& v) { scratch::give_interner_offsets(std::move(v)); });
    shrink(hashes_, [](std::vector<uint64_t>&& v) { scratch::give_interner_hashes(std::move(v)); });
    shrink(slots_, [](std::vector<uint32_t>&& v) { scratch::give_interner_slots(std::move(v)); });
    kept_tables_ = false;
  }
  return exact;
}

void StringInterner::grow(size_t cap) {
  // A table with room (one kept from an earlier call) is refilled from a
  // copy of its slots, so that no second large table is held.
  std::vector<uint32_t> slots;
  if (slots_.capacity() >= cap) {
    slots.assign(slots_.begin(), slots_.end());
    slots_.swap(slots);
  }
  slots.assign(cap, 0);
  const size_t mask = cap - 1;
  const unsigned shift = static_cast<unsigned>(64 - std::countr_zero(cap));
  // Placing the strings again costs about what looking them up did; past
  // that bound the fast hash is given up here too.
  int64_t credit = keyed_ ? INT64_MAX : static_cast<int64_t>(kFirstCredit + kProbesPerLookup * size());
  for (uint32_t slot : slots_) {
    if (slot == 0) continue;
    size_t i = static_cast<size_t>(hashes_[slot - 1] >> shift);
    while (slots[i] != 0) {
      i = (i + 1) & mask;
      if (--credit < 0) [[unlikely]] {
        slots_.swap(slots);
        slots_.assign(cap, 0);
        mask_ = mask;
        shift_ = shift;
        use_keyed_hash();
        return;
      }
    }
    slots[i] = slot;
  }
  slots_.swap(slots);
  mask_ = mask;
  shift_ = shift;
}

uint64_t StringInterner::keyed_hash_of(std::string_view s) { return text::keyed_hash(s); }

void StringInterner::use_keyed_hash() {
  lookups_ = 0;
  steps_ = 0;
  if (keyed_) return;
  keyed_ = true;
  for (size_t id = 0; id < size(); ++id) hashes_[id] = keyed_hash_of(text(static_cast<uint32_t>(id)));
  std::fill(slots_.begin(), slots_.end(), 0);
  for (size_t id = 0; id < size(); ++id) {
    size_t i = slot_of(hashes_[id]);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = static_cast<uint32_t>(id + 1);
  }
}

uint32_t StringInterner::intern(std::string_view s) {
  const uint64_t h = hash_of(s);
  const size_t first = slot_of(h);
  size_t i = first;
  ++lookups_;
  while (uint32_t slot = slots_[i]) {
    const uint32_t id = slot - 1;
    if (hashes_[id] == h) {
      const std::string_view t = text(id);
      if (t.size() == s.size() && same_bytes(t.data(), s.data(), s.size())) {
        if (i != first) [[unlikely]]
          charge((i - first) & mask_);
        return id;
      }
    }
    i = (i + 1) & mask_;
  }
  const size_t steps = (i - first) & mask_;
  const size_t count = size();
  if (count >= 0xFFFFFFFEu) throw std::length_error("too many distinct strings");
  uint32_t id = static_cast<uint32_t>(count);
  bytes_.append(s);
  offsets_.push_back(bytes_.size());
  hashes_.push_back(h);
  slots_[i] = id + 1;
  if (2 * (count + 1) > slots_.size()) grow(slots_.size() * (slots_.size() < kQuadrupleBelow ? 4 : 2));
  if (steps != 0) [[unlikely]]
    charge(steps);
  return id;
}

CellColumn CellColumn::of(const Cell* cells, size_t n, std::vector<uint64_t>&& kept) {
  CellColumn column(std::move(kept), n);
  for (size_t i = 0; i < n; ++i) column.push_back(cells[i]);
  return column;
}

}  // namespace keldo::columnar
