// What the readers of the three forms share: the limits that keep a short
// input from declaring an enormous result and the description of broken
// UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/ref.hpp"

namespace keldo::columnar {

// Containers nested deeper than this are refused by the readers and, for the
// LLM form, by its writer, so that recursion never exhausts the C stack.
inline constexpr int kMaxNesting = 512;

// A reader may build at most this many items (values, cells, dict entries; a
// record dict counts kRecordUnits) for an input of a given length. Inputs
// that really hold their items stay far below it; only declared counts (runs,
// rows, padding of short rows) can reach it.
inline constexpr uint64_t kBaseItems = uint64_t{1} << 22;
inline constexpr uint64_t kItemsPerByte = 64;
inline constexpr uint64_t kRecordUnits = 4;

class ExpansionBudget {
 public:
  explicit ExpansionBudget(size_t input_length)
      : limit_(kBaseItems + kItemsPerByte * static_cast<uint64_t>(input_length)) {}

  // False once the items charged so far exceed the limit.
  bool charge(uint64_t units) {
    if (units > limit_ - used_) {
      used_ = limit_;
      return false;
    }
    used_ += units;
    return true;
  }
  // Charges count × each, false when that cannot fit.
  bool charge(uint64_t count, uint64_t each) {
    if (each != 0 && count > (limit_ - used_) / each) return false;
    return charge(count * each);
  }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// Record dicts that all start with the same keys in the same order: each is
// a copy of one dict holding the keys (values None), so that it is made at
// its final size, and the values are then set in place.
class RecordTemplate {
 public:
  // Keys in order; a key met again keeps its first place.
  explicit RecordTemplate(const std::vector<PyObject*>& keys);
  py::Ref make() const;

 private:
  py::Ref keys_;
};

// "" for valid UTF-8; else "invalid utf-8 sequence of {n} bytes from index
// {i}" or "incomplete utf-8 byte sequence from index {i}" for the first fault,
// n being the length of the maximal start of a sequence that cannot continue.
std::string utf8_error_text(std::string_view bytes);

}  // namespace keldo::columnar
