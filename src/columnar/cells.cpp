#include "columnar/cells.hpp"

#include <bit>
#include <stdexcept>

namespace keldo::columnar {

void StringInterner::reserve(size_t n) {
  offsets_.reserve(n);
  ends_.reserve(n);
  hashes_.reserve(n);
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  slots_.assign(cap, 0);
  mask_ = cap - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(cap));
}

void StringInterner::grow() {
  size_t cap = slots_.size() * 2;
  std::vector<uint32_t> slots(cap, 0);
  size_t mask = cap - 1;
  unsigned shift = static_cast<unsigned>(64 - std::countr_zero(cap));
  for (size_t id = 0; id < hashes_.size(); ++id) {
    size_t i = static_cast<size_t>(hashes_[id] >> shift);
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<uint32_t>(id + 1);
  }
  slots_.swap(slots);
  mask_ = mask;
  shift_ = shift;
}

uint32_t StringInterner::intern(std::string_view s) {
  uint64_t h = StringKeyHasher{}(s);
  size_t i = slot_of(h);
  while (uint32_t slot = slots_[i]) {
    uint32_t id = slot - 1;
    if (hashes_[id] == h && text(id) == s) return id;
    i = (i + 1) & mask_;
  }
  if (offsets_.size() >= 0xFFFFFFFEu) throw std::length_error("too many distinct strings");
  uint32_t id = static_cast<uint32_t>(offsets_.size());
  offsets_.push_back(bytes_.size());
  bytes_.append(s);
  ends_.push_back(bytes_.size());
  hashes_.push_back(h);
  slots_[i] = id + 1;
  if (2 * offsets_.size() > slots_.size()) grow();
  return id;
}

}  // namespace keldo::columnar
