#include "columnar/binary_writer.hpp"

#include "columnar/read_limits.hpp"
#include "columnar/scratch.hpp"
#include "text/byte_scan.hpp"
#include "text/out_buffer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace keldo::columnar {

void put_varint(std::string& out, uint64_t v) {
  if (v < 128) {
    out += static_cast<char>(v);
    return;
  }
  char buf[10];
  size_t n = 0;
  while (v >= 128) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

void put_string_item(std::string& out, std::string_view s) {
  if (s.size() <= 3) {
    out += static_cast<char>(T_STR8);
    out += static_cast<char>(s.size());
  } else {
    out += static_cast<char>(T_STR);
    put_varint(out, s.size());
  }
  out.append(s);
}

namespace {

char* put_varint_raw(char* p, uint64_t v) {
  while (v >= 128) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// The most the items of a column's cells from a given one on take, asked
// only when the string must move to a larger buffer: it then takes one for
// the whole rest at once, as a bound made before the writes would have,
// instead of doubling again and again (each time holding the old buffer as
// well).
// No cell: the write is not part of a column's.
constexpr size_t kNoCell = ~size_t{0};

struct RestOfColumn {
  const CellColumn& cells;
  const StringInterner& interner;
  // From cell `from` of `cells` to the end.
  size_t bound(size_t from) const {
    size_t b = 0;
    if (from == kNoCell) return b;
    for (size_t i = from; i < cells.size(); ++i)
      b += cells.tag(i) == CellTag::String ? 11 + interner.text(cells.id_at(i)).size() : 11;
    return b;
  }
};

// Raw writes at the end of a string. Room is made in slices that grow with
// what is written, up to 8192 bytes, so that a cell costs one check of the
// room left, and the string is filled ahead of the writes by no more than a
// slice (a bound for each cell, made room for at once, would fill far more
// than is written). When the string must move, it moves once to capacity
// for the rest of the column (`from`, the cell whose item comes next, on),
// not in several doublings. The string is cut to what was written when the
// cursor goes.
struct ColumnGrowth : text::Slices<256, 8192> {
  const RestOfColumn* rest = nullptr;
  size_t ahead(size_t at, size_t end, size_t from) const {
    return rest != nullptr ? std::max(end, at + rest->bound(from)) : 0;
  }
};

class Cursor : public text::OutBuffer<text::Appended<std::string>, ColumnGrowth> {
 public:
  explicit Cursor(std::string& out, const RestOfColumn* rest = nullptr)
      : OutBuffer(out, ColumnGrowth{{}, rest}) {}
  // The write position.
  char* at() const { return position(); }
};

// The room a cell's item takes at most, and a run count after it, unless it
// is a string written out: that one makes room for its bytes as well.
constexpr size_t kItemRoom = 24;

// Texts from this long on are appended to the string rather than copied into
// room made for them.
constexpr size_t kAppendedText = 4096;

inline char* put_float_raw(char* p, double f) {
  *p = static_cast<char>(T_FLOAT);
  uint64_t bits = std::bit_cast<uint64_t>(f);
  if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
  std::memcpy(p + 1, &bits, 8);
  return p + 9;
}

inline char* put_int_raw(char* p, int64_t v) {
  *p = static_cast<char>(T_INT);
  return put_varint_raw(p + 1, zigzag(v));
}

// The item of string `id`, cell `from` of its column, at p, which has
// kItemRoom bytes of room; a string written out makes room for its bytes
// first.
inline char* put_string_raw(Cursor& cursor, char* p, uint32_t id, size_t from, const StringInterner& interner,
                            const StringPool& pool) {
  if (pool.is_pooled(id)) {
    *p = static_cast<char>(T_REF);
    return put_varint_raw(p + 1, pool.by_id[id].index);
  }
  const std::string_view s = interner.text(id);
  if (s.size() >= kAppendedText) {
    *p = static_cast<char>(T_STR);
    return cursor.append(put_varint_raw(p + 1, s.size()), s, kItemRoom, from);
  }
  p = cursor.room(p, s.size() + kItemRoom, from);
  if (s.size() <= 3) {
    p[0] = static_cast<char>(T_STR8);
    p[1] = static_cast<char>(s.size());
    p += 2;
  } else {
    *p = static_cast<char>(T_STR);
    p = put_varint_raw(p + 1, s.size());
  }
  text::copy_short(p, s.data(), s.size());
  return p + s.size();
}

// Any cell's item at p, which has kItemRoom bytes of room.
inline char* put_value_raw(Cursor& cursor, char* p, const Cell& cell, size_t from,
                           const StringInterner& interner, const StringPool& pool) {
  switch (cell.tag) {
    case CellTag::Null:
      *p = static_cast<char>(T_NULL);
      return p + 1;
    case CellTag::Bool:
      p[0] = static_cast<char>(T_BOOL);
      p[1] = static_cast<char>(cell.bool_value);
      return p + 2;
    case CellTag::Int:
      return put_int_raw(p, cell.number.i);
    case CellTag::Float:
      return put_float_raw(p, cell.number.f);
    case CellTag::String:
      return put_string_raw(cursor, p, cell.string_id, from, interner, pool);
  }
  return p;
}

// The items of cells of one kind that takes no more than kItemRoom bytes, a
// slice of cells at a time: the room of a slice is made in one check, and the
// loop asks no cell for its tag.
template <class Put>
void put_fixed_items(Cursor& cursor, const CellColumn& cells, Put put) {
  constexpr size_t kCells = 256;
  char* p = cursor.at();
  const size_t count = cells.size();
  for (size_t i = 0; i < count;) {
    const size_t stop = std::min(count, i + kCells);
    p = cursor.room(p, (stop - i) * kItemRoom, i);
    for (; i < stop; ++i) p = put(p, i);
  }
  cursor.done(p);
}

void put_list_items(std::string& out, const CellColumn& cells, ColumnKind kind,
                    const StringInterner& interner, const StringPool& pool) {
  RestOfColumn rest{cells, interner};
  const size_t count = cells.size();
  // Room for the column's whole bound at once when the buffer may lack it:
  // one move to a buffer of that size, not several doublings. A buffer kept
  // from earlier calls mostly has the room, and then no bound is counted.
  if (kind == ColumnKind::String || kind == ColumnKind::Mixed) {
    if (out.capacity() - out.size() < count * kItemRoom) out.reserve(out.size() + rest.bound(0) + 8192);
  }
  Cursor cursor(out, &rest);
  switch (kind) {
    case ColumnKind::Float:
      put_fixed_items(cursor, cells, [&](char* p, size_t i) { return put_float_raw(p, cells.float_at(i)); });
      return;
    case ColumnKind::Int:
      put_fixed_items(cursor, cells, [&](char* p, size_t i) { return put_int_raw(p, cells.int_at(i)); });
      return;
    case ColumnKind::String: {
      // A string written out may take the room of the cells after it.
      char* p = cursor.at();
      for (size_t i = 0; i < count; ++i)
        p = put_string_raw(cursor, cursor.room(p, kItemRoom, i), cells.id_at(i), i, interner, pool);
      cursor.done(p);
      return;
    }
    default: {
      char* p = cursor.at();
      for (size_t i = 0; i < count; ++i)
        p = put_value_raw(cursor, cursor.room(p, kItemRoom, i), cells[i], i, interner, pool);
      cursor.done(p);
      return;
    }
  }
}

}  // namespace

void write_value_item(std::string& out, const Cell& cell, const StringInterner& interner,
                      const StringPool& pool) {
  Cursor cursor(out);
  char* p = cursor.room(cursor.at(), kItemRoom, kNoCell);
  cursor.done(put_value_raw(cursor, p, cell, kNoCell, interner, pool));
}

namespace {

// A column's cells and what their items are written with.
struct BlockCells {
  const CellColumn& cells;
  const StringInterner& interner;
  const StringPool& pool;
  ColumnKind kind;
};

// What follows a column block's tag, by the tag: each tag of kColumnForms
// has its own.
template <BinaryTag Tag>
void put_block_body(std::string& out, const BlockCells& b) = delete;

template <>
void put_block_body<T_LIST>(std::string& out, const BlockCells& b) {
  put_varint(out, b.cells.size());
  put_list_items(out, b.cells, b.kind, b.interner, b.pool);
}

template <>
void put_block_body<T_DELTA_RAW>(std::string& out, const BlockCells& b) {
  const CellColumn& cells = b.cells;
  put_varint(out, cells.size());
  RestOfColumn rest{cells, b.interner};
  Cursor cursor(out, &rest);
  uint64_t prev = 0;
  put_fixed_items(cursor, cells, [&](char* p, size_t i) {
    const uint64_t v = cells.payload(i);
    p = put_varint_raw(p, zigzag(static_cast<int64_t>(i == 0 ? v : v - prev)));
    prev = v;
    return p;
  });
}

template <>
void put_block_body<T_BITS>(std::string& out, const BlockCells& b) {
  const CellColumn& cells = b.cells;
  const size_t count = cells.size();
  put_varint(out, count);
  // Eight cells a byte, each bit set without a branch: true and false come
  // in no order a predictor could learn.
  Cursor cursor(out);
  char* p = cursor.room(cursor.at(), (count + 7) / 8, kNoCell);
  for (size_t k = 0; k < count; k += 8) {
    const size_t n = std::min<size_t>(8, count - k);
    unsigned byte = 0;
    for (size_t i = 0; i < n; ++i) {
      byte |= static_cast<unsigned>((cells.tag(k + i) == CellTag::Bool) & (cells.payload(k + i) != 0)) << i;
    }
    *p++ = static_cast<char>(byte);
  }
  cursor.done(p);
}

template <>
void put_block_body<T_RLE>(std::string& out, const BlockCells& b) {
  const CellColumn& cells = b.cells;
  const size_t count = cells.size();
  put_varint(out, count_runs(cells, 0, count));
  // The ends of the runs of a slice of cells are found first, each end
  // stored and the count moved on without a branch; then a run's item and
  // length are written for each.
  constexpr size_t kSlice = 256;
  uint32_t ends[kSlice];
  Cursor cursor(out);
  char* p = cursor.at();
  size_t start = 0;  // of the run not yet written
  const auto put_run = [&](size_t end) {
    p = put_value_raw(cursor, cursor.room(p, kItemRoom, start), cells[start], start, b.interner, b.pool);
    p = put_varint_raw(p, end - start);
    start = end;
  };
  for (size_t base = 1; base < count; base += kSlice) {
    const size_t stop = std::min(count, base + kSlice);
    size_t found = 0;
    for (size_t i = base; i < stop; ++i) {
      ends[found] = static_cast<uint32_t>(i - base);
      found += cells.differ(i - 1, i);
    }
    for (size_t r = 0; r < found; ++r) put_run(base + ends[r]);
  }
  if (count != 0) put_run(count);
  cursor.done(p);
}

// The body writer of every strategy, at its code, by the tag of its row.
using BlockWriter = void (*)(std::string&, const BlockCells&);
constexpr auto kBlockWriters = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<BlockWriter, sizeof...(I)>{&put_block_body<kColumnForms[I].tag>...};
}(std::make_index_sequence<kColumnFormCount>{});

}  // namespace

void write_column_block(std::string& out, const CellColumn& cells, ColumnStrategy strategy,
                        const StringInterner& interner, const StringPool& pool, size_t records,
                        ColumnKind kind) {
  out.reserve(out.size() + 4 * cells.size() + 8);
  if (records == 1) strategy = ColumnStrategy::Raw;
  out += static_cast<char>(column_form(strategy).tag);
  kBlockWriters[static_cast<size_t>(strategy)](out, BlockCells{cells, interner, pool, kind});
}

void encode_pool_block(std::string& out, const std::vector<uint32_t>& pool_ids,
                       const StringInterner& interner) {
  if (pool_ids.empty()) return;
  size_t size = 6;
  for (uint32_t id : pool_ids) size += interner.text(id).size() + 3;
  out.reserve(out.size() + size);
  out += static_cast<char>(T_POOL);
  put_varint(out, pool_ids.size());
  for (uint32_t id : pool_ids) put_string_item(out, interner.text(id));
}

namespace {

void write_columnar_head(std::string& out, size_t records, const std::vector<uint32_t>& name_ids,
                         const StringInterner& interner, std::span<const ColumnStrategy> strategies,
                         BinaryLayout* layout) {
  out += static_cast<char>(T_RECORDS);
  put_varint(out, records);
  put_varint(out, name_ids.size());
  for (size_t c = 0; c < name_ids.size(); ++c) {
    put_string_item(out, interner.text(name_ids[c]));
    if (layout) layout->strategy_bytes.push_back(out.size());
    out += static_cast<char>(static_cast<uint8_t>(strategies[c]));
  }
}

// Whether the reader's budget for a payload of `bytes` bytes holds the items
// it charges for this columnar block: each pooled string, each column's name
// and block, each cell (and the value of each run), and each record's dict
// with its entries. Runs are counted only when the bound with one run a cell
// fails, which only columns of long runs can make it do.
bool columnar_block_readable(size_t bytes, const std::vector<CellColumn>& cells, size_t records,
                             const StringPool& pool, std::span<const ColumnStrategy> strategies,
                             bool count_runs_exactly) {
  ExpansionBudget budget(bytes);
  const size_t columns = cells.size();
  if (!budget.charge(pool.ids.size()) || !budget.charge(columns, 2)) return false;
  for (size_t c = 0; c < columns; ++c) {
    const CellColumn& column = cells[c];
    uint64_t runs = 0;
    if (column_form(strategies[c]).tag == T_RLE)
      runs = count_runs_exactly ? count_runs(column, 0, column.size()) : column.size();
    if (!budget.charge(column.size()) || !budget.charge(runs)) return false;
  }
  return budget.charge(records, kRecordUnits + columns);
}

void refuse_unreadable_block(size_t bytes, const std::vector<CellColumn>& cells, size_t records,
                             const StringPool& pool, std::span<const ColumnStrategy> strategies) {
  if (columnar_block_readable(bytes, cells, records, pool, strategies, false) ||
      columnar_block_readable(bytes, cells, records, pool, strategies, true))
    return;
  throw std::invalid_argument(
      std::to_string(records) + " records make a binary payload of " + std::to_string(bytes) +
      " bytes that expands beyond " + std::to_string(ExpansionBudget(bytes).limit()) +
      " items, more than its reader builds from so few bytes (2^22 + 64 items a byte)");
}

void write_single_head(std::string& out, size_t columns) {
  out += static_cast<char>(T_LIST);
  out += '\x01';
  out += static_cast<char>(T_DICT);
  put_varint(out, columns);
}

}  // namespace

void write_binary_form(std::string& out, const std::vector<uint32_t>& name_ids,
                       const std::vector<CellColumn>& cells, const StringInterner& interner, size_t records,
                       const StringPool& pool, std::span<const ColumnStrategy> strategies,
                       std::span<const ColumnKind> kinds, BinaryLayout* layout) {
  const size_t start = out.size();
  out += kBinaryMagic;
  const size_t columns = name_ids.size();
  if (records == 0) return;
  encode_pool_block(out, pool.ids, interner);
  if (records == 1) {
    write_single_head(out, columns);
    for (size_t c = 0; c < columns; ++c) {
      put_string_item(out, interner.text(name_ids[c]));
      write_value_item(out, cells[c].at_or_null(0), interner, pool);
    }
    return;
  }
  write_columnar_head(out, records, name_ids, interner, strategies, layout);
  for (size_t c = 0; c < columns; ++c) {
    if (layout) layout->block_starts.push_back(out.size());
    write_column_block(out, cells[c], strategies[c], interner, pool, records, kinds[c]);
  }
  if (layout) layout->block_starts.push_back(out.size());
  // Runs and records without columns can declare more items than the bytes
  // hold: a payload its reader would refuse is never handed out.
  refuse_unreadable_block(out.size() - start, cells, records, pool, strategies);
}

void write_list_form_from(std::string& out, std::string_view with_strategies, const BinaryLayout& layout,
                          const ColumnStore& store, size_t records, const StringPool& pool,
                          std::span<const ColumnStrategy> strategies, std::span<const ColumnKind> kinds) {
  // Without a columnar head (no records, one record) the two forms are one.
  if (layout.block_starts.empty()) {
    out += with_strategies;
    return;
  }
  const size_t columns = store.column_count();
  out.append(with_strategies.substr(0, layout.block_starts[0]));
  const size_t base = out.size() - layout.block_starts[0];
  for (size_t at : layout.strategy_bytes) out[base + at] = '\0';
  for (size_t c = 0; c < columns; ++c) {
    if (column_form(strategies[c]).tag == T_LIST) {
      out.append(with_strategies.substr(layout.block_starts[c],
                                        layout.block_starts[c + 1] - layout.block_starts[c]));
    } else {
      write_column_block(out, store.columns[c], ColumnStrategy::Raw, store.interner, pool, records, kinds[c]);
    }
  }
}

void write_binary_form(std::string& out, const ColumnStore& store, size_t records, const StringPool& pool,
                       std::span<const ColumnStrategy> strategies, std::span<const ColumnKind> kinds,
                       BinaryLayout* layout) {
  write_binary_form(out, store.name_ids, store.columns, store.interner, records, pool, strategies, kinds,
                    layout);
}

size_t binary_form_estimate(const ColumnStore& store, const StringPool& pool) {
  size_t estimate = 16 + 12 * store.column_count();
  for (const auto& column : store.columns) estimate += 4 * column.size() + 8;
  for (uint32_t id : pool.ids) estimate += store.interner.text(id).size() + 3;
  return estimate;
}

std::string encode_binary_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit) {
  const size_t columns = store.column_count();
  if (records == 0 || columns == 0) {
    std::string out = scratch::bytes(0);
    out += kBinaryMagic;
    return out;
  }
  const ColumnAnalysis a = analyse_columns(store.columns, store.interner, pool_size_limit, true);
  std::string out = scratch::bytes(binary_form_estimate(store, a.pool));
  write_binary_form(out, store, records, a.pool, a.strategies, a.kinds);
  return out;
}

}  // namespace keldo::columnar
