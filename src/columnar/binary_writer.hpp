// The binary records form: "KELB" 03 03, an optional pool block, then a
// single-record dict or a columnar block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "columnar/analysis.hpp"
#include "columnar/cells.hpp"

namespace keldo::columnar {

enum BinaryTag : uint8_t {
  T_STR8 = 0x01,
  T_STR = 0x02,
  T_INT = 0x03,
  T_FLOAT = 0x04,
  T_BOOL = 0x05,
  T_NULL = 0x06,
  T_LIST = 0x07,
  T_DICT = 0x08,
  T_POOL = 0x09,
  T_REF = 0x0a,
  T_RECORDS = 0x0b,
  T_DELTA_RAW = 0x0c,
  T_BITS = 0x0e,
  T_RLE = 0x0f,
};

// Every binary payload starts with the format's name and its two version
// bytes.
inline constexpr std::string_view kBinaryMagic{"KELB\x03\x03", 6};
inline constexpr std::string_view kBinaryName = kBinaryMagic.substr(0, 4);

void put_varint(std::string& out, uint64_t v);
void put_string_item(std::string& out, std::string_view s);
void write_value_item(std::string& out, const Cell& cell, const StringInterner& interner,
                      const StringPool& pool);
// Appends the block of one column; for a single record the T_LIST form. The
// column's kind, from its analysis, lets the list form skip asking each cell
// for its tag.
void write_column_block(std::string& out, const CellColumn& cells, ColumnStrategy strategy,
                        const StringInterner& interner, const StringPool& pool, size_t records,
                        ColumnKind kind);
// The pool block, or nothing for an empty pool.
void encode_pool_block(std::string& out, const std::vector<uint32_t>& pool_ids,
                       const StringInterner& interner);
// Where a payload's strategy bytes and column blocks lie, for writing its
// other form from it.
struct BinaryLayout {
  std::vector<size_t> strategy_bytes;
  std::vector<size_t> block_starts;  // and one more entry where the last block ends
};

// The whole payload of a built store appended to `out`: each column a block
// under its strategy, written by the kind the same analysis found for it.
// `layout`, when given, records where the strategy bytes and blocks are, for
// write_list_form_from.
void write_binary_form(std::string& out, const ColumnStore& store, size_t records, const StringPool& pool,
                       const std::vector<ColumnStrategy>& strategies, const std::vector<ColumnKind>& kinds,
                       BinaryLayout* layout = nullptr);
void write_binary_form(std::string& out, const std::vector<uint32_t>& name_ids,
                       const std::vector<CellColumn>& cells, const StringInterner& interner, size_t records,
                       const StringPool& pool, const std::vector<ColumnStrategy>& strategies,
                       const std::vector<ColumnKind>& kinds, BinaryLayout* layout = nullptr);
// The form with zero strategy bytes and list blocks only, from the form with
// strategies written with `layout` (the same store, records and pool): raw
// and pool columns are list blocks there already and are copied.
void write_list_form_from(std::string& out, std::string_view with_strategies, const BinaryLayout& layout,
                          const ColumnStore& store, size_t records, const StringPool& pool,
                          const std::vector<ColumnStrategy>& strategies,
                          const std::vector<ColumnKind>& kinds);
// A first capacity for the payload's buffer.
size_t binary_form_estimate(const ColumnStore& store, const StringPool& pool);
// The whole payload of a built store.
std::string encode_binary_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit);

}  // namespace keldo::columnar
