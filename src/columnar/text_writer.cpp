#include "columnar/text_writer.hpp"

#include "columnar/scratch.hpp"

#include "text/decimal.hpp"
#include "text/float_text.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

bool needs_escape(std::string_view s) {
  for (char c : s)
    if (c == '\t' || c == '\n' || c == '\r' || c == '\\') return true;
  return false;
}

void write_escaped(std::string& out, std::string_view s) {
  if (!needs_escape(s)) {
    out += s;
    return;
  }
  for (char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

StringPool text_form_pool(const StringPool& pool, const StringInterner& interner) {
  StringPool out;
  if (pool.empty()) return out;
  out.by_id.assign(pool.by_id.size(), PoolSlot{});
  for (uint32_t id : pool.ids) {
    if (interner.text(id).find(',') != std::string_view::npos) continue;
    out.by_id[id] = PoolSlot{1, static_cast<uint32_t>(out.ids.size())};
    out.ids.push_back(id);
  }
  return out;
}

void write_pool_line(std::string& out, const StringPool& text_pool, const StringInterner& interner) {
  if (text_pool.empty()) return;
  out += "POOL:";
  for (size_t i = 0; i < text_pool.ids.size(); ++i) {
    if (i) out += ',';
    write_escaped(out, interner.text(text_pool.ids[i]));
  }
}

// The backslash is escaped as in values, so that a name holding a line feed
// and one holding a backslash and "n" stay two names.
void write_text_name(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
}

void write_column_list(std::string& out, const std::vector<uint32_t>& name_ids,
                       const std::vector<char>& letters, const StringInterner& interner) {
  for (size_t c = 0; c < name_ids.size(); ++c) {
    if (c) out += ',';
    write_text_name(out, interner.text(name_ids[c]));
    out += ':';
    out += letters[c];
  }
}

void write_text_cell(std::string& out, const Cell& cell, const StringInterner& interner,
                     const StringPool& text_pool) {
  switch (cell.tag) {
    case CellTag::Null:
      out += text::kNullChar;
      return;
    case CellTag::Bool:
      out += cell.bool_value ? text::kTrueChar : text::kFalseChar;
      return;
    case CellTag::Int:
      text::append_i64(out, cell.number.i);
      return;
    case CellTag::Float:
      text::append_float(out, cell.number.f);
      return;
    case CellTag::String: {
      std::string_view s = interner.text(cell.string_id);
      if (s.empty()) {
        out += text::kEmptyTextToken;
      } else if (text_pool.is_pooled(cell.string_id)) {
        uint32_t k = text_pool.by_id[cell.string_id].index;
        out += '#';
        if (k <= 9) {
          out += static_cast<char>('0' + k);
        } else {
          out += '{';
          text::append_u64(out, k);
          out += '}';
        }
      } else {
        write_escaped(out, s);
      }
      return;
    }
  }
}

bool fits_at_line(const std::vector<Cell>& cells, std::string_view name, const StringInterner& interner,
                  const StringPool& text_pool) {
  if (name.find('=') != std::string_view::npos) return false;
  for (const Cell& c : cells) {
    if (c.tag == CellTag::String && !text_pool.is_pooled(c.string_id) &&
        interner.text(c.string_id).find(';') != std::string_view::npos)
      return false;
  }
  return true;
}

std::vector<uint8_t> text_at_flags(const ColumnStore& store, const std::vector<ColumnStrategy>& strategies,
                                   size_t records, const StringPool& text_pool) {
  std::vector<uint8_t> flags(store.column_count(), 0);
  if (records < 2) return flags;
  for (size_t c = 0; c < flags.size(); ++c) {
    ColumnStrategy s = strategies[c];
    flags[c] =
        (s == ColumnStrategy::Rle || s == ColumnStrategy::Pool) &&
        fits_at_line(store.columns[c], store.interner.text(store.name_ids[c]), store.interner, text_pool);
  }
  return flags;
}

void write_schema_line(std::string& out, const std::vector<uint32_t>& name_ids,
                       const std::vector<char>& letters, const StringInterner& interner) {
  out += "SCHEMA:";
  write_column_list(out, name_ids, letters, interner);
}

void write_records_line(std::string& out, size_t records, const std::vector<uint32_t>& name_ids,
                        const std::vector<char>& letters, const StringInterner& interner) {
  out += "records[";
  text::append_u64(out, records);
  out += "]:";
  write_column_list(out, name_ids, letters, interner);
}

void write_at_line(std::string& out, std::string_view name, const std::vector<Cell>& cells, size_t records,
                   const StringInterner& interner, const StringPool& text_pool) {
  out += '@';
  write_text_name(out, name);
  out += '=';
  for (size_t r = 0; r < records; ++r) {
    if (r) out += ';';
    write_text_cell(out, cell_at(cells, r), interner, text_pool);
  }
}

void write_text_row(std::string& out, const std::vector<std::vector<Cell>>& columns,
                    const std::vector<size_t>& row_columns, size_t r, const StringInterner& interner,
                    const StringPool& text_pool) {
  const size_t row_start = out.size();
  for (size_t i = 0; i < row_columns.size(); ++i) {
    if (i) out += '\t';
    write_text_cell(out, cell_at(columns[row_columns[i]], r), interner, text_pool);
  }
  // A row starting with "@" would read as an "@" line.
  if (out.size() > row_start && out[row_start] == '@') out.insert(row_start, 1, '\\');
}

TextPieces write_text_pieces(const ColumnStore& store, size_t records, const StringPool& text_pool,
                             const std::vector<char>& letters,
                             const std::vector<ColumnStrategy>& strategies) {
  const size_t columns = store.column_count();
  const StringInterner& interner = store.interner;
  TextPieces p;
  p.at_flags = text_at_flags(store, strategies, records, text_pool);
  std::vector<size_t> row_columns;
  size_t row_estimate = 0;
  for (size_t c = 0; c < columns; ++c) {
    if (p.at_flags[c]) continue;
    row_columns.push_back(c);
    row_estimate += 6 * records;
  }
  p.row_column_count = row_columns.size();

  write_pool_line(p.pool_line, text_pool, interner);
  write_schema_line(p.schema_line, store.name_ids, letters, interner);
  write_records_line(p.records_line, records, store.name_ids, letters, interner);

  p.at_lines.resize(columns);
  for (size_t c = 0; c < columns; ++c) {
    if (!p.at_flags[c]) continue;
    p.at_lines[c].reserve(interner.text(store.name_ids[c]).size() + 3 * records + 2);
    write_at_line(p.at_lines[c], interner.text(store.name_ids[c]), store.columns[c], records, interner,
                  text_pool);
  }

  // Rows are kept only where they are written: always for one record, else
  // when at least one column stays in the rows.
  if (records == 1 || !row_columns.empty()) {
    p.rows = scratch::bytes(row_estimate + records);
    for (size_t r = 0; r < records; ++r) {
      if (r) p.rows += '\n';
      write_text_row(p.rows, store.columns, row_columns, r, interner, text_pool);
    }
  }
  return p;
}

std::string assemble_text_payload(const TextPieces& p, size_t records) {
  if (records == 0) return {};
  size_t size = p.pool_line.size() + p.schema_line.size() + p.records_line.size() + p.rows.size() + 2;
  for (const auto& line : p.at_lines) size += line.size() + 1;
  std::string out = scratch::bytes(size);
  if (!p.pool_line.empty()) {
    out += p.pool_line;
    out += '\n';
  }
  if (records == 1) {
    out += p.schema_line;
    out += '\n';
    out += p.rows;
    return out;
  }
  out += p.records_line;
  out += '\n';
  for (size_t c = 0; c < p.at_lines.size(); ++c) {
    if (!p.at_flags[c]) continue;
    out += p.at_lines[c];
    out += '\n';
  }
  if (p.row_column_count == 0) {
    out.pop_back();
    return out;
  }
  out += p.rows;
  return out;
}

std::string encode_text_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit) {
  const size_t columns = store.column_count();
  if (records == 0 || columns == 0) return {};
  const StringPool pool =
      text_form_pool(select_string_pool(store.columns, store.interner, pool_size_limit), store.interner);
  std::vector<char> letters(columns);
  std::vector<ColumnStrategy> strategies(columns, ColumnStrategy::Raw);
  for (size_t c = 0; c < columns; ++c) {
    letters[c] = column_type_letter(store.columns[c]);
    // One record writes no "@" lines, so its strategies are never asked.
    if (records >= 2) strategies[c] = choose_column_strategy(store.columns[c]);
  }
  TextPieces pieces = write_text_pieces(store, records, pool, letters, strategies);
  std::string out = assemble_text_payload(pieces, records);
  scratch::give(std::move(pieces.rows));
  return out;
}

}  // namespace keldo::columnar
