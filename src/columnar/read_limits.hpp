// The readers' limits: the nesting depth that keeps recursion off the end of
// the C stack and the budget that keeps a short input from declaring an
// enormous result.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace keldo::columnar
