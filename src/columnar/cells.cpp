#include "columnar/cells.hpp"

#include <bit>
#include <stdexcept>

namespace keldo::columnar {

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

void StringInterner::grow(size_t cap) {
  std::vector<uint32_t> slots(cap, 0);
  size_t mask = cap - 1;
  unsigned shift = static_cast<unsigned>(64 - std::countr_zero(cap));
  for (uint32_t slot : slots_) {
    if (slot == 0) continue;
    size_t i = static_cast<size_t>(hashes_[slot - 1] >> shift);
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_.swap(slots);
  mask_ = mask;
  shift_ = shift;
}

uint32_t StringInterner::intern(std::string_view s) {
  const uint64_t h = StringKeyHasher{}(s);
  size_t i = slot_of(h);
  while (uint32_t slot = slots_[i]) {
    const uint32_t id = slot - 1;
    if (hashes_[id] == h && text(id) == s) return id;
    i = (i + 1) & mask_;
  }
  const size_t count = size();
  if (count >= 0xFFFFFFFEu) throw std::length_error("too many distinct strings");
  uint32_t id = static_cast<uint32_t>(count);
  bytes_.append(s);
  offsets_.push_back(bytes_.size());
  hashes_.push_back(h);
  slots_[i] = id + 1;
  if (2 * (count + 1) > slots_.size()) grow(slots_.size() * 2);
  return id;
}

}  // namespace keldo::columnar
