#include "columnar/host/reader_support.hpp"

#include <array>
#include <cstring>

#include "py/host.hpp"
#include "text/hash.hpp"

namespace keldo::columnar {

namespace {

// Longer names are made afresh: a long name is rare, and its bytes cost more
// to compare than a short str costs to make.
constexpr size_t kLongestKept = 64;
constexpr size_t kSlotBits = 9;

struct KeptKey {
  uint64_t hash = 0;
  py::Ref str;  // null when the slot is empty
};

// One slot per hash, a new name taking the place of the one there: a lookup
// is one probe whatever the names.
std::array<KeptKey, size_t{1} << kSlotBits>& kept_keys() {
  static auto* table = new std::array<KeptKey, size_t{1} << kSlotBits>();
  return *table;
}

}  // namespace

PyObject* key_str_or_null(std::string_view name) noexcept {
  if (name.size() > kLongestKept) return py::str_or_null(name);
  const uint64_t h = text::hash_bytes(name);
  KeptKey& slot = kept_keys()[static_cast<size_t>(h >> (64 - kSlotBits))];
  if (slot.str && slot.hash == h && py::utf8_equals(slot.str.get(), name)) {
    return py::Ref::borrow(slot.str.get()).release();
  }
  py::Ref str(py::str_or_null(name));
  if (!str) return nullptr;
  // Its hash is computed now, once, for every dict the str goes into.
  if (PyObject_Hash(str.get()) == -1) return nullptr;
  slot.hash = h;
  slot.str = py::Ref::borrow(str.get());
  return str.release();
}

py::Ref key_str(std::string_view name) { return py::check(key_str_or_null(name)); }

}  // namespace keldo::columnar
