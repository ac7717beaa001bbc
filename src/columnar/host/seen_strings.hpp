// The writers' cache of str objects already interned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "columnar/cells.hpp"
#include "py/host.hpp"

namespace keldo::columnar {

// Interner ids of exact str objects already seen in one build or one feeding
// call, by identity. Valid only while no user code ran: until then every
// object read stays alive in its record, so an address cannot be reused by
// another string; forget() is called whenever user code may have run.
class SeenStrings {
 public:
  // A table for about as many cells as the call reads, up to 1024 slots. It
  // pays for itself over many strings only: for fewer cells than kUncached
  // there is none, and every string goes straight to the interner.
  explicit SeenStrings(size_t cells) {
    if (cells < kUncached) return;
    size_t size = kUncached;
    while (size < cells && size < 1024) size <<= 1;
    slots_.resize(size);
    mask_ = size - 1;
  }
  SeenStrings(const SeenStrings&) = delete;
  SeenStrings& operator=(const SeenStrings&) = delete;
  uint32_t intern(PyObject* s, StringInterner& interner) {
    if (slots_.empty()) return interner.intern(py::utf8(s));
    Slot& slot = slots_[(reinterpret_cast<uintptr_t>(s) >> 4) & mask_];
    if (slot.object == s && slot.generation == generation_) return slot.id;
    uint32_t id = interner.intern(py::utf8(s));
    slot = {s, id, generation_};
    return id;
  }
  void forget() { ++generation_; }
  // Changes whenever forget() is called.
  uint64_t generation() const { return generation_; }

 private:
  struct Slot {
    PyObject* object = nullptr;
    uint32_t id = 0;
    uint64_t generation = 0;
  };
  static constexpr size_t kUncached = 256;
  uint64_t generation_ = 1;
  size_t mask_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace keldo::columnar
