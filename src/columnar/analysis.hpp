// Per-column type letters and strategies, and the string pool shared by the
// text and binary records forms.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "columnar/cells.hpp"
#include "columnar/small_vector.hpp"

namespace keldo::columnar {

// A column's strategy is its strategy byte in the binary records form; each
// has its row in kColumnForms (binary_writer.hpp), at its code.
enum class ColumnStrategy : uint8_t { Raw = 0, Delta = 1, Rle = 2, Bits = 3, Pool = 4 };
inline constexpr ColumnStrategy kLastColumnStrategy = ColumnStrategy::Pool;

struct PoolSlot {
  uint32_t pooled = 0;
  uint32_t index = 0;
};

struct StringPool {
  std::vector<uint32_t> ids;    // pooled string ids in pool order
  std::vector<PoolSlot> by_id;  // one entry per interned string
  bool empty() const { return ids.empty(); }
  bool is_pooled(uint32_t id) const { return id < by_id.size() && by_id[id].pooled; }
};

// The one tag that every cell of a column has, for the writers' loops that
// need not look at each cell's; Mixed for several tags or none.
enum class ColumnKind : uint8_t { Mixed = 0, Null, Bool, Int, Float, String };

// Everything the writers decide from the cells, in one set of walks: the
// shared string pool, the type letter and kind of every column and, when
// asked, its strategy (Raw for all otherwise).
struct ColumnAnalysis {
  static constexpr size_t kInlineColumns = 32;
  StringPool pool;
  SmallVector<char, kInlineColumns> letters;
  SmallVector<ColumnStrategy, kInlineColumns> strategies;
  SmallVector<ColumnKind, kInlineColumns> kinds;
};
// `int_forms` false leaves the int columns Raw without weighing their delta
// form: the text form asks the strategies only which columns are run or pool
// columns.
ColumnAnalysis analyse_columns(const std::vector<CellColumn>& columns, const StringInterner& interner,
                               uint64_t pool_size_limit, bool with_strategies, bool int_forms = true);

// The runs of equal cells among the n from `first` on.
inline uint64_t count_runs(const CellColumn& column, size_t first, size_t n) {
  if (n == 0) return 0;
  uint64_t runs = 1;
  for (size_t i = first + 1; i < first + n; ++i) runs += column.differ(i - 1, i);
  return runs;
}

inline uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline uint32_t varint_size(uint64_t u) {
  return static_cast<uint32_t>((64 - std::countl_zero(u | 1) + 6) / 7);
}

}  // namespace keldo::columnar
