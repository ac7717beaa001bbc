// The binary records form: "KELB" 03 03, an optional pool block, then a
// single-record dict or a columnar block.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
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

// How each column strategy writes its block in a columnar block: the tag the
// block starts with (its form: the writer's encoding and the reader's
// decoding are chosen by it), the tag's name and the strategy's, which the
// reader's texts for a block of another tag give. A strategy's row is at its
// code; strategies that share a form share its tag.
struct ColumnForm {
  ColumnStrategy strategy;
  BinaryTag tag;
  std::string_view tag_name;
  std::string_view name;
};
inline constexpr ColumnForm kColumnForms[] = {
    {ColumnStrategy::Raw, T_LIST, "T_LIST", "raw"},
    {ColumnStrategy::Delta, T_DELTA_RAW, "T_DELTA_RAW", "delta"},
    {ColumnStrategy::Rle, T_RLE, "T_RLE", "rle"},
    {ColumnStrategy::Bits, T_BITS, "T_BITS", "bits"},
    {ColumnStrategy::Pool, T_LIST, "T_LIST", "pool"},
};
inline constexpr size_t kColumnFormCount = std::size(kColumnForms);
// A strategy byte of no strategy (a payload from elsewhere) asks for the
// block of this one.
inline constexpr const ColumnForm& kFallbackColumnForm = kColumnForms[0];

constexpr bool column_forms_at_their_codes() {
  for (size_t i = 0; i < kColumnFormCount; ++i)
    if (static_cast<size_t>(kColumnForms[i].strategy) != i) return false;
  return kColumnFormCount == static_cast<size_t>(kLastColumnStrategy) + 1;
}
static_assert(column_forms_at_their_codes(), "every strategy has one row, at its code");
constexpr bool one_name_per_form_tag() {
  for (const ColumnForm& a : kColumnForms)
    for (const ColumnForm& b : kColumnForms)
      if (a.tag == b.tag && a.tag_name != b.tag_name) return false;
  return true;
}
static_assert(one_name_per_form_tag(), "a tag has one name");

constexpr const ColumnForm& column_form(ColumnStrategy strategy) {
  return kColumnForms[static_cast<size_t>(strategy)];
}
// Whether a strategy byte read from a payload is a strategy's code.
constexpr bool is_strategy_byte(uint8_t strategy_byte) { return strategy_byte < kColumnFormCount; }
// The row whose block a strategy byte asks for: its strategy's, or the
// fallback's for a byte of no strategy.
constexpr const ColumnForm& column_form_asked(uint8_t strategy_byte) {
  return is_strategy_byte(strategy_byte) ? kColumnForms[strategy_byte] : kFallbackColumnForm;
}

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
                       std::span<const ColumnStrategy> strategies, std::span<const ColumnKind> kinds,
                       BinaryLayout* layout = nullptr);
void write_binary_form(std::string& out, const std::vector<uint32_t>& name_ids,
                       const std::vector<CellColumn>& cells, const StringInterner& interner, size_t records,
                       const StringPool& pool, std::span<const ColumnStrategy> strategies,
                       std::span<const ColumnKind> kinds, BinaryLayout* layout = nullptr);
// The form with zero strategy bytes and list blocks only, from the form with
// strategies written with `layout` (the same store, records and pool): the
// columns whose strategy writes a list block have it there already, copied.
void write_list_form_from(std::string& out, std::string_view with_strategies, const BinaryLayout& layout,
                          const ColumnStore& store, size_t records, const StringPool& pool,
                          std::span<const ColumnStrategy> strategies, std::span<const ColumnKind> kinds);
// A first capacity for the payload's buffer.
size_t binary_form_estimate(const ColumnStore& store, const StringPool& pool);
// The whole payload of a built store.
std::string encode_binary_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit);

}  // namespace keldo::columnar
