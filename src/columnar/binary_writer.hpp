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
// Appends the block of one column; for a single record the T_LIST form.
void write_column_block(std::string& out, const std::vector<Cell>& cells, ColumnStrategy strategy,
                        const StringInterner& interner, const StringPool& pool, size_t records);
// The pool block, or nothing for an empty pool.
void encode_pool_block(std::string& out, const std::vector<uint32_t>& pool_ids,
                       const StringInterner& interner);
// Header, pool block and the layout over already written column blocks.
std::string assemble_binary_payload(size_t records, const std::vector<uint32_t>& name_ids,
                                    const StringInterner& interner,
                                    const std::vector<ColumnStrategy>& strategies,
                                    std::string_view pool_block, const std::vector<std::string>& blocks,
                                    bool write_strategy_bytes);
// The whole payload of a built store.
std::string encode_binary_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit);

}  // namespace keldo::columnar
