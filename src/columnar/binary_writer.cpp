#include "columnar/binary_writer.hpp"

#include "columnar/scratch.hpp"

#include <bit>
#include <cstring>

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

// One value item into a buffer already sized for it (at most 11 bytes plus
// the string's length).
char* put_value_item_raw(char* p, const Cell& cell, const StringInterner& interner, const StringPool& pool) {
  switch (cell.tag) {
    case CellTag::Null:
      *p++ = static_cast<char>(T_NULL);
      return p;
    case CellTag::Bool:
      *p++ = static_cast<char>(T_BOOL);
      *p++ = static_cast<char>(cell.bool_value);
      return p;
    case CellTag::Int:
      *p++ = static_cast<char>(T_INT);
      return put_varint_raw(p, zigzag(cell.number.i));
    case CellTag::Float: {
      *p++ = static_cast<char>(T_FLOAT);
      uint64_t bits = std::bit_cast<uint64_t>(cell.number.f);
      for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (56 - 8 * i));
      return p;
    }
    case CellTag::String:
      if (pool.is_pooled(cell.string_id)) {
        *p++ = static_cast<char>(T_REF);
        return put_varint_raw(p, pool.by_id[cell.string_id].index);
      } else {
        std::string_view s = interner.text(cell.string_id);
        if (s.size() <= 3) {
          *p++ = static_cast<char>(T_STR8);
          *p++ = static_cast<char>(s.size());
        } else {
          *p++ = static_cast<char>(T_STR);
          p = put_varint_raw(p, s.size());
        }
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        return p + s.size();
      }
  }
  return p;
}

size_t value_item_bound(const Cell& cell, const StringInterner& interner) {
  return cell.tag == CellTag::String ? 11 + interner.text(cell.string_id).size() : 11;
}

}  // namespace

void write_value_item(std::string& out, const Cell& cell, const StringInterner& interner,
                      const StringPool& pool) {
  size_t start = out.size();
  out.resize(start + value_item_bound(cell, interner));
  char* p = put_value_item_raw(out.data() + start, cell, interner, pool);
  out.resize(static_cast<size_t>(p - out.data()));
}

void write_column_block(std::string& out, const std::vector<Cell>& cells, ColumnStrategy strategy,
                        const StringInterner& interner, const StringPool& pool, size_t records) {
  const size_t count = cells.size();
  out.reserve(out.size() + 4 * count + 8);
  if (records == 1) strategy = ColumnStrategy::Raw;
  switch (strategy) {
    case ColumnStrategy::Raw:
    case ColumnStrategy::Pool: {
      out += static_cast<char>(T_LIST);
      put_varint(out, count);
      size_t bound = 0;
      for (const Cell& c : cells) bound += value_item_bound(c, interner);
      size_t start = out.size();
      out.resize(start + bound);
      char* p = out.data() + start;
      for (const Cell& c : cells) p = put_value_item_raw(p, c, interner, pool);
      out.resize(static_cast<size_t>(p - out.data()));
      return;
    }
    case ColumnStrategy::Delta: {
      out += static_cast<char>(T_DELTA_RAW);
      put_varint(out, count);
      uint64_t prev = 0;
      for (size_t i = 0; i < count; ++i) {
        uint64_t v = static_cast<uint64_t>(cells[i].number.i);
        put_varint(out, zigzag(static_cast<int64_t>(i == 0 ? v : v - prev)));
        prev = v;
      }
      return;
    }
    case ColumnStrategy::Bits: {
      out += static_cast<char>(T_BITS);
      put_varint(out, count);
      size_t start = out.size();
      out.append((count + 7) / 8, '\0');
      for (size_t k = 0; k < count; ++k)
        if (cells[k].tag == CellTag::Bool && cells[k].bool_value)
          out[start + k / 8] = static_cast<char>(out[start + k / 8] | (1 << (k % 8)));
      return;
    }
    case ColumnStrategy::Rle: {
      out += static_cast<char>(T_RLE);
      uint64_t runs = 0;
      for (size_t i = 0; i < count; ++i) runs += i == 0 || !same_cell(cells[i - 1], cells[i]);
      put_varint(out, runs);
      for (size_t i = 0; i < count;) {
        size_t j = i + 1;
        while (j < count && same_cell(cells[i], cells[j])) ++j;
        write_value_item(out, cells[i], interner, pool);
        put_varint(out, j - i);
        i = j;
      }
      return;
    }
  }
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
                         const StringInterner& interner, const std::vector<ColumnStrategy>* strategies,
                         BinaryLayout* layout) {
  out += static_cast<char>(T_RECORDS);
  put_varint(out, records);
  put_varint(out, name_ids.size());
  for (size_t c = 0; c < name_ids.size(); ++c) {
    put_string_item(out, interner.text(name_ids[c]));
    if (layout) layout->strategy_bytes.push_back(out.size());
    out += static_cast<char>(strategies ? static_cast<uint8_t>((*strategies)[c]) : 0);
  }
}

void write_single_head(std::string& out, size_t columns) {
  out += static_cast<char>(T_LIST);
  out += '\x01';
  out += static_cast<char>(T_DICT);
  put_varint(out, columns);
}

}  // namespace

void write_binary_form(std::string& out, const std::vector<uint32_t>& name_ids,
                       const std::vector<std::vector<Cell>>& cells, const StringInterner& interner,
                       size_t records, const StringPool& pool, const std::vector<ColumnStrategy>& strategies,
                       bool use_strategies, BinaryLayout* layout) {
  out += kBinaryMagic;
  const size_t columns = name_ids.size();
  if (records == 0) return;
  encode_pool_block(out, pool.ids, interner);
  if (records == 1) {
    write_single_head(out, columns);
    for (size_t c = 0; c < columns; ++c) {
      put_string_item(out, interner.text(name_ids[c]));
      write_value_item(out, cell_at(cells[c], 0), interner, pool);
    }
    return;
  }
  write_columnar_head(out, records, name_ids, interner, use_strategies ? &strategies : nullptr, layout);
  for (size_t c = 0; c < columns; ++c) {
    if (layout) layout->block_starts.push_back(out.size());
    write_column_block(out, cells[c], use_strategies ? strategies[c] : ColumnStrategy::Raw, interner, pool,
                       records);
  }
  if (layout) layout->block_starts.push_back(out.size());
}

void write_list_form_from(std::string& out, std::string_view with_strategies, const BinaryLayout& layout,
                          const ColumnStore& store, size_t records, const StringPool& pool,
                          const std::vector<ColumnStrategy>& strategies) {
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
    const ColumnStrategy s = strategies[c];
    if (s == ColumnStrategy::Raw || s == ColumnStrategy::Pool) {
      out.append(with_strategies.substr(layout.block_starts[c],
                                        layout.block_starts[c + 1] - layout.block_starts[c]));
    } else {
      write_column_block(out, store.columns[c], ColumnStrategy::Raw, store.interner, pool, records);
    }
  }
}

void write_binary_form(std::string& out, const ColumnStore& store, size_t records, const StringPool& pool,
                       const std::vector<ColumnStrategy>& strategies, bool use_strategies,
                       BinaryLayout* layout) {
  write_binary_form(out, store.name_ids, store.columns, store.interner, records, pool, strategies,
                    use_strategies, layout);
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
  write_binary_form(out, store, records, a.pool, a.strategies, true);
  return out;
}

}  // namespace keldo::columnar
