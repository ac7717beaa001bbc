// The text records form: optional "POOL:" line, a "SCHEMA:" or "records[n]:"
// header, "@" lines for whole columns, then TAB-separated rows.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "columnar/analysis.hpp"
#include "columnar/cells.hpp"

namespace keldo::columnar {

// The pool the text form references: the shared pool without the strings
// holding ",", which the pool line cannot carry; the rest renumbered in order.
StringPool text_form_pool(const StringPool& pool, const StringInterner& interner);

void write_pool_line(std::string& out, const StringPool& text_pool, const StringInterner& interner);
// A column name as the header and "@" lines carry it: line breaks and the
// backslash escaped.
void write_text_name(std::string& out, std::string_view name);
void write_column_list(std::string& out, const std::vector<uint32_t>& name_ids, std::span<const char> letters,
                       const StringInterner& interner);
// Whether a column can be written as an "@" line: its name holds no "=" and
// none of its tokens holds ";".
bool fits_at_line(const CellColumn& cells, std::string_view name, const StringInterner& interner,
                  const StringPool& text_pool);
void write_schema_line(std::string& out, const std::vector<uint32_t>& name_ids, std::span<const char> letters,
                       const StringInterner& interner);
void write_records_line(std::string& out, size_t records, const std::vector<uint32_t>& name_ids,
                        std::span<const char> letters, const StringInterner& interner);

// The whole text form written straight into `out`.
void write_text_form(std::string& out, const ColumnStore& store, size_t records, const StringPool& text_pool,
                     std::span<const char> letters, std::span<const ColumnStrategy> strategies);

// A first capacity for the text form's buffer.
size_t text_form_estimate(const ColumnStore& store, size_t records);

std::string encode_text_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit);

}  // namespace keldo::columnar
