#include "columnar/text_writer.hpp"

#include "text/text.hpp"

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

void write_text_name(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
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
      out += 'N';
      return;
    case CellTag::Bool:
      out += cell.bool_value ? 'T' : 'F';
      return;
    case CellTag::Int:
      text::append_i64(out, cell.number.i);
      return;
    case CellTag::Float: {
      double v = cell.number.f;
      if (v != v) {
        out += "nan";
      } else if (v == __builtin_inf()) {
        out += "inf";
      } else if (v == -__builtin_inf()) {
        out += "-inf";
      } else {
        text::append_float(out, v);
      }
      return;
    }
    case CellTag::String: {
      std::string_view s = interner.text(cell.string_id);
      if (s.empty()) {
        out += "$0=";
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

bool fits_at_line(const std::vector<Cell>& cells, std::string_view name,
                  const StringInterner& interner, const StringPool& text_pool) {
  if (name.find('=') != std::string_view::npos) return false;
  for (const Cell& c : cells) {
    if (c.tag == CellTag::String && !text_pool.is_pooled(c.string_id) &&
        interner.text(c.string_id).find(';') != std::string_view::npos)
      return false;
  }
  return true;
}

std::string encode_text_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit) {
  const size_t columns = store.column_count();
  std::string out;
  if (records == 0 || columns == 0) return out;
  const StringInterner& interner = store.interner;
  const StringPool pool =
      text_form_pool(select_string_pool(store.columns, interner, pool_size_limit), interner);

  std::vector<char> letters(columns);
  std::vector<bool> at_line(columns, false);
  std::vector<size_t> row_columns;
  size_t estimate = 64;
  for (size_t c = 0; c < columns; ++c) {
    const auto& cells = store.columns[c];
    letters[c] = column_type_letter(cells);
    if (records >= 2) {
      ColumnStrategy s = choose_column_strategy(cells);
      at_line[c] = (s == ColumnStrategy::Rle || s == ColumnStrategy::Pool) &&
                   fits_at_line(cells, interner.text(store.name_ids[c]), interner, pool);
    }
    if (!at_line[c]) row_columns.push_back(c);
    estimate += interner.text(store.name_ids[c]).size() + 4 + 6 * records;
  }
  for (uint32_t id : pool.ids) estimate += interner.text(id).size() + 1;
  out.reserve(estimate);

  if (!pool.empty()) {
    write_pool_line(out, pool, interner);
    out += '\n';
  }
  if (records == 1) {
    out += "SCHEMA:";
  } else {
    out += "records[";
    text::append_u64(out, records);
    out += "]:";
  }
  write_column_list(out, store.name_ids, letters, interner);
  out += '\n';

  for (size_t c = 0; c < columns; ++c) {
    if (!at_line[c]) continue;
    out += '@';
    write_text_name(out, interner.text(store.name_ids[c]));
    out += '=';
    for (size_t r = 0; r < records; ++r) {
      if (r) out += ';';
      write_text_cell(out, cell_at(store.columns[c], r), interner, pool);
    }
    out += '\n';
  }
  if (row_columns.empty()) {
    out.pop_back();
    return out;
  }
  for (size_t r = 0; r < records; ++r) {
    size_t row_start = out.size();
    for (size_t i = 0; i < row_columns.size(); ++i) {
      if (i) out += '\t';
      write_text_cell(out, cell_at(store.columns[row_columns[i]], r), interner, pool);
    }
    // A row starting with "@" would read as an "@" line.
    if (out.size() > row_start && out[row_start] == '@') out.insert(row_start, 1, '\\');
    out += '\n';
  }
  out.pop_back();
  return out;
}

}  // namespace keldo::columnar
