// Columns found by a record's own key objects, for the writers that read
// records out of the first one's key order.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace keldo::columnar {

// The column of each exact str key object met so far, by identity. It holds
// no references: it is valid only while the records keep their keys alive
// and no host code has run since the keys were added (code that frees a key
// lets its address name another object). Linear probing; emptied when it
// would grow past kMaxSlots.
class KeyColumns {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The column of `key`, or kMissing when it is not in the table.
  static constexpr uint32_t kMissing = UINT32_MAX - 1;
  KeyColumns() = default;
  KeyColumns(const KeyColumns&) = delete;
  KeyColumns& operator=(const KeyColumns&) = delete;
  uint32_t find(PyObject* key) const {
    if (!slots_) return kMissing;
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return slots_[i].column;
      if (!slots_[i].key) return kMissing;
    }
  }
  // Forgets every key, as when host code ran.
  void clear() {
    if (slots_) std::fill_n(slots_, mask_ + 1, Slot{});
    used_ = 0;
  }
  void add(PyObject* key, uint32_t column) {
    if (!slots_) {
      inline_.fill(Slot{});
      slots_ = inline_.data();
    }
    if (2 * (used_ + 1) > mask_ + 1) {
      if (mask_ + 1 >= kMaxSlots) {
        std::fill_n(slots_, mask_ + 1, Slot{});
        used_ = 0;
      } else {
        rehash(2 * (mask_ + 1));
      }
    }
    size_t i = slot_of(key);
    while (slots_[i].key) i = (i + 1) & mask_;
    slots_[i] = {key, column};
    ++used_;
  }

 private:
  // No initialisers: the inline slots are left unset till the first add
  // (Slot{} is an empty slot).
  struct Slot {
    PyObject* key;
    uint32_t column;
  };
  static constexpr size_t kMaxSlots = size_t{1} << 16;
  // The product's top bits, which every bit of the address reaches.
  size_t slot_of(PyObject* key) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15u >> 40) & mask_;
  }
  void rehash(size_t size) {
    std::vector<Slot> old(slots_, slots_ + mask_ + 1);
    heap_.assign(size, Slot{});
    slots_ = heap_.data();
    mask_ = size - 1;
    used_ = 0;
    for (const Slot& slot : old)
      if (slot.key) add(slot.key, slot.column);
  }
  // A few keys fit inline, set on the first add: a list in order, whose
  // records after the first never ask, neither allocates nor clears.
  std::array<Slot, 32> inline_;
  std::vector<Slot> heap_;
  Slot* slots_ = nullptr;
  size_t mask_ = inline_.size() - 1;
  size_t used_ = 0;
};

}  // namespace keldo::columnar
