#include "columnar/analysis.hpp"

#include <algorithm>

namespace keldo::columnar {

char column_type_letter(const std::vector<Cell>& column) {
  bool has_bool = false, has_int = false, has_float = false, has_string = false;
  for (const Cell& c : column) {
    switch (c.tag) {
      case CellTag::Bool:
        has_bool = true;
        break;
      case CellTag::Int:
        has_int = true;
        break;
      case CellTag::Float:
        has_float = true;
        break;
      case CellTag::String:
        has_string = true;
        break;
      case CellTag::Null:
        break;
    }
  }
  if (has_bool) return (has_int || has_float || has_string) ? 's' : 'b';
  if (has_int) return (has_float || has_string) ? 's' : 'd';
  if (has_string) return 's';
  return has_float ? 'f' : 'n';
}

namespace {

// Distinct string ids of a column: a small array first; past 32 ids, an
// open-addressing set keyed by the id itself.
size_t distinct_string_ids(const std::vector<Cell>& column) {
  uint32_t small[32];
  size_t n = 0;
  for (const Cell& c : column) {
    if (c.tag != CellTag::String) continue;
    if (std::find(small, small + n, c.string_id) != small + n) continue;
    if (n == 32) {
      size_t cap = 64;
      while (cap < 2 * column.size()) cap <<= 1;
      std::vector<uint32_t> slots(cap, 0);  // id + 1
      size_t distinct = 0;
      for (const Cell& d : column) {
        if (d.tag != CellTag::String) continue;
        size_t i =
            static_cast<size_t>(StringKeyHasher{}(d.string_id) * 0x9E3779B97F4A7C15ULL >> 32) & (cap - 1);
        while (slots[i] != 0 && slots[i] != d.string_id + 1) i = (i + 1) & (cap - 1);
        if (slots[i] == 0) {
          slots[i] = d.string_id + 1;
          ++distinct;
        }
      }
      return distinct;
    }
    small[n++] = c.string_id;
  }
  return n;
}

}  // namespace

ColumnStrategy choose_column_strategy(const std::vector<Cell>& column) {
  const size_t L = column.size();
  if (L == 0) return ColumnStrategy::Raw;
  size_t non_null = 0, bools = 0, ints = 0, strings = 0;
  uint64_t runs = 1;
  uint32_t raw = 0, delta = 0;  // sizes of the int forms; additions wrap
  uint64_t prev = 0;
  for (size_t i = 0; i < L; ++i) {
    const Cell& c = column[i];
    non_null += c.tag != CellTag::Null;
    bools += c.tag == CellTag::Bool;
    strings += c.tag == CellTag::String;
    if (i > 0) runs += !same_cell(column[i - 1], c);
    if (c.tag == CellTag::Int) {
      ++ints;
      uint64_t v = static_cast<uint64_t>(c.number.i);
      raw += varint_size(zigzag(c.number.i));
      delta += varint_size(zigzag(static_cast<int64_t>(i == 0 ? v : v - prev)));
      prev = v;
    }
  }
  if (non_null == 0) return ColumnStrategy::Rle;
  if (bools == L) return ColumnStrategy::Bits;
  if (ints == L) return delta < raw ? ColumnStrategy::Delta : ColumnStrategy::Raw;
  if (non_null >= 5 && strings > 0) {
    size_t m = distinct_string_ids(column);
    if (m <= std::max<size_t>(8, non_null / 10)) return ColumnStrategy::Pool;
  }
  if (10 * runs < 6 * static_cast<uint64_t>(L)) return ColumnStrategy::Rle;
  return ColumnStrategy::Raw;
}

StringPool select_string_pool(const std::vector<std::vector<Cell>>& columns, const StringInterner& interner,
                              uint64_t limit) {
  StringPool pool;
  const size_t count = interner.size();
  if (count == 0) return pool;
  std::vector<uint32_t> uses(count, 0);
  for (const auto& column : columns)
    for (const Cell& c : column)
      if (c.tag == CellTag::String && interner.text(c.string_id).size() >= 2) ++uses[c.string_id];
  size_t distinct = 0;
  for (uint32_t u : uses) distinct += u > 0;
  const int32_t ref_cost = distinct < 10 ? 2 : 4;

  struct Candidate {
    uint32_t id;
    int32_t savings;
  };
  std::vector<Candidate> candidates;
  for (uint32_t id = 0; id < count; ++id) {
    if (uses[id] < 2) continue;
    // Signed 32-bit arithmetic that wraps, on the low 32 bits of the length.
    uint32_t len = static_cast<uint32_t>(interner.text(id).size());
    int32_t savings = static_cast<int32_t>(uses[id] * (len - static_cast<uint32_t>(ref_cost)));
    if (savings > 0) candidates.push_back({id, savings});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.savings != b.savings ? a.savings > b.savings : a.id < b.id;
  });
  size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, candidates.size()));
  pool.by_id.assign(count, PoolSlot{});
  pool.ids.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    pool.ids.push_back(candidates[i].id);
    pool.by_id[candidates[i].id] = PoolSlot{1, static_cast<uint32_t>(i)};
  }
  return pool;
}

}  // namespace keldo::columnar
