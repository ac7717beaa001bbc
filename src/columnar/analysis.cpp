#include "columnar/analysis.hpp"

#include <algorithm>
#include <bit>
#include <span>

namespace keldo::columnar {

namespace {

struct TagCounts {
  size_t nulls = 0;
  unsigned present = 0;  // bit t set when some cell has tag t
  bool has(CellTag tag) const { return (present >> static_cast<unsigned>(tag)) & 1; }
  bool only(CellTag tag) const { return present == 1u << static_cast<unsigned>(tag); }
};

// Each cell adds one to its tag's 12-bit lane of one word: a load and an
// add, with no compare or variable shift; the lanes are emptied before any
// can reach 4096.
TagCounts count_tags(const CellColumn& column) {
  TagCounts t;
  const size_t L = column.size();
  if (column.uniform()) {
    if (L == 0) return t;
    t.nulls = column.only_tag() == CellTag::Null ? L : 0;
    t.present = 1u << static_cast<unsigned>(column.only_tag());
    return t;
  }
  static constexpr uint64_t kLaneOne[8] = {
      uint64_t{1}, uint64_t{1} << 12, uint64_t{1} << 24, uint64_t{1} << 36, uint64_t{1} << 48, 0, 0, 0};
  constexpr size_t kMost = 4095;
  size_t counts[5] = {};
  const uint8_t* tags = column.tags();
  for (size_t i = 0; i < L;) {
    const size_t stop = std::min(L, i + kMost);
    uint64_t even = 0, odd = 0;
    for (; i + 1 < stop; i += 2) {
      even += kLaneOne[tags[i] & 7];
      odd += kLaneOne[tags[i + 1] & 7];
    }
    if (i < stop) even += kLaneOne[tags[i++] & 7];
    for (unsigned k = 0; k < 5; ++k) counts[k] += ((even >> (12 * k)) & 0xFFF) + ((odd >> (12 * k)) & 0xFFF);
  }
  t.nulls = counts[0];
  for (unsigned k = 0; k < 5; ++k) t.present |= (counts[k] != 0 ? 1u : 0u) << k;
  return t;
}

char letter_of(const TagCounts& t) {
  const bool ints = t.has(CellTag::Int), floats = t.has(CellTag::Float), strings = t.has(CellTag::String);
  if (t.has(CellTag::Bool)) return (ints || floats || strings) ? 's' : 'b';
  if (ints) return (floats || strings) ? 's' : 'd';
  if (strings) return 's';
  return floats ? 'f' : 'n';
}

ColumnKind kind_of(const TagCounts& t) {
  if (t.present == 0 || (t.present & (t.present - 1)) != 0) return ColumnKind::Mixed;
  return static_cast<ColumnKind>(1 + std::countr_zero(t.present));
}

ColumnStrategy strategy_of(const CellColumn& column, const TagCounts& t, size_t distinct_strings,
                           bool int_forms) {
  const size_t L = column.size();
  if (L == 0) return ColumnStrategy::Raw;
  const size_t non_null = L - t.nulls;
  if (non_null == 0) return ColumnStrategy::Rle;
  if (t.only(CellTag::Bool)) return ColumnStrategy::Bits;
  if (t.only(CellTag::Int)) {
    if (!int_forms) return ColumnStrategy::Raw;
    uint32_t raw = 0, delta = 0;  // sizes of the int forms; additions wrap
    uint64_t prev = 0;
    for (size_t i = 0; i < L; ++i) {
      const uint64_t v = column.payload(i);
      raw += varint_size(zigzag(column.int_at(i)));
      delta += varint_size(zigzag(static_cast<int64_t>(i == 0 ? v : v - prev)));
      prev = v;
    }
    return delta < raw ? ColumnStrategy::Delta : ColumnStrategy::Raw;
  }
  if (non_null >= 5 && t.has(CellTag::String) && distinct_strings <= std::max<size_t>(8, non_null / 10))
    return ColumnStrategy::Pool;
  // Run-length wins below 6 runs in 10 cells. The count only grows, so it
  // may stop once past that bound: it is looked at after each slice, which
  // keeps the comparisons free of the check.
  const uint64_t bound = 6 * static_cast<uint64_t>(L);
  uint64_t runs = 1;
  for (size_t i = 1; i < L && 10 * runs < bound;) {
    const size_t stop = std::min<size_t>(L, i + 256);
    runs += count_runs(column, i - 1, stop - i + 1) - 1;
    i = stop;
  }
  return 10 * runs < bound ? ColumnStrategy::Rle : ColumnStrategy::Raw;
}

struct IdUse {
  uint32_t uses = 0;    // wraps, as the count always did
  uint32_t column = 0;  // 1 + the last column that used the id
};

// The pool from every id's use count: the savings rule, the best `limit`.
StringPool select_string_pool(std::span<IdUse> per_id, const StringInterner& interner, uint64_t limit) {
  StringPool pool;
  const size_t count = interner.size();
  if (count == 0) return pool;
  // Strings shorter than two bytes are never pooled: their uses count as none.
  size_t distinct = 0;
  for (uint32_t id = 0; id < count; ++id) {
    uint32_t& u = per_id[id].uses;
    if (u != 0 && interner.text(id).size() < 2) u = 0;
    distinct += u > 0;
  }
  const int32_t ref_cost = distinct < 10 ? 2 : 4;

  struct Candidate {
    uint32_t id;
    int32_t savings;
  };
  std::vector<Candidate> candidates;
  for (uint32_t id = 0; id < count; ++id) {
    const uint32_t uses = per_id[id].uses;
    if (uses < 2) continue;
    // Signed 32-bit arithmetic that wraps, on the low 32 bits of the length.
    uint32_t len = static_cast<uint32_t>(interner.text(id).size());
    int32_t savings = static_cast<int32_t>(uses * (len - static_cast<uint32_t>(ref_cost)));
    if (savings > 0) candidates.push_back({id, savings});
  }
  // Ids are distinct, so the order is total: a selection of the first `keep`
  // and a sort of those alone give the full sort's prefix.
  const auto before = [](const Candidate& a, const Candidate& b) {
    return a.savings != b.savings ? a.savings > b.savings : a.id < b.id;
  };
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, candidates.size()));
  if (keep < candidates.size())
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                     candidates.end(), before);
  std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), before);
  if (keep == 0) return pool;  // is_pooled asks by_id only of its ids
  pool.by_id.assign(count, PoolSlot{});
  pool.ids.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    pool.ids.push_back(candidates[i].id);
    pool.by_id[candidates[i].id] = PoolSlot{1, static_cast<uint32_t>(i)};
  }
  return pool;
}

}  // namespace

ColumnAnalysis analyse_columns(const std::vector<CellColumn>& columns, const StringInterner& interner,
                               uint64_t pool_size_limit, bool with_strategies, bool int_forms) {
  ColumnAnalysis a;
  const size_t column_count = columns.size();
  a.letters.reserve(column_count);
  a.kinds.reserve(column_count);
  a.strategies.assign(column_count, ColumnStrategy::Raw);

  // One walk over each column gives its tags and, from its string cells, the
  // pool's use counts and the column's distinct strings: each id keeps the
  // last column that used it, and the columns are walked one after another.
  SmallVector<IdUse, 64> per_id(interner.size(), IdUse{});
  for (size_t c = 0; c < column_count; ++c) {
    const uint32_t mark = static_cast<uint32_t>(c + 1);
    const TagCounts t = count_tags(columns[c]);
    size_t distinct = 0;
    if (t.has(CellTag::String)) {
      const CellColumn& column = columns[c];
      const auto use = [&](uint32_t id) {
        IdUse& u = per_id[id];
        ++u.uses;
        distinct += u.column != mark;
        u.column = mark;
      };
      if (column.uniform()) {
        for (size_t i = 0; i < column.size(); ++i) use(column.id_at(i));
      } else {
        for (size_t i = 0; i < column.size(); ++i)
          if (column.tag(i) == CellTag::String) use(column.id_at(i));
      }
    }
    a.letters.push_back(letter_of(t));
    a.kinds.push_back(kind_of(t));
    if (with_strategies) a.strategies[c] = strategy_of(columns[c], t, distinct, int_forms);
  }

  a.pool = select_string_pool(per_id, interner, pool_size_limit);
  return a;
}

}  // namespace keldo::columnar
