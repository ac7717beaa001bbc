#include "columnar/host/text_reader.hpp"

#include <cmath>
#include <limits>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <vector>

#include "columnar/host/reader_support.hpp"
#include "columnar/read_limits.hpp"
#include "py/host.hpp"
#include "py/record_template.hpp"
#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/float_parse.hpp"
#include "text/hash.hpp"
#include "text/lines.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

using py::Ref;

struct Column {
  std::string_view name;
  char letter;
  Ref key;
  std::string_view at_values;  // text after "=" of its last "@" line
  bool has_at = false;
};

// A text cell's str. Taken as a pointer and a size: the view of the cell,
// handed on whole, was copied through the stack in one load of its two
// halves just stored, which waits for both stores.
Ref text_cell(const char* data, size_t size) {
  const std::string_view token{data, size};
  if (token == text::kEmptyTextToken) return py::new_str("");
  return py::new_str(token);
}

class CellDecoder {
 public:
  // The pool's strs are held by the caller while the decoder is used.
  explicit CellDecoder(const std::pmr::vector<Ref>& pool) : pool_(pool.data()), pool_size_(pool.size()) {}

  // Inline in the row loop, where most cells are plain texts or numbers.
  [[gnu::always_inline]] Ref decode(std::string_view token, char letter) const {
    if (token == text::kNullToken) return py::none();
    if (!token.empty() && token[0] == '#') {
      std::string_view index = token.size() >= 3 && token[1] == '{' && token.back() == '}'
                                   ? token.substr(2, token.size() - 3)
                                   : token.substr(1);
      if (auto i = text::parse_u64(index); i && *i < pool_size_) return Ref::borrow(pool_[*i].get());
    }
    switch (letter) {
      case 'b':
        return py::new_bool(token == text::kTrueToken || token == "1" || token == "true");
      case 'd':
      case 'i':
        if (auto v = text::parse_i64(token)) return py::new_int(*v);
        return py::new_str(token);
      case 'f':
        if (auto v = text::parse_float(token)) return py::new_float(*v);
        return py::new_float(std::numeric_limits<double>::quiet_NaN());
      default:
        return text_cell(token.data(), token.size());
    }
  }

 private:
  const Ref* pool_;
  size_t pool_size_;
};

template <char Sep>
using Pieces = text::SeparatorPieces<Sep>;

[[gnu::noinline]] void read_columns(std::string_view list, std::pmr::vector<Column>& columns) {
  columns.reserve(text::count_of<','>(list.data(), list.size()) + 1);
  Pieces<','> pieces(list);
  std::string_view piece;
  while (pieces.next(piece)) {
    size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) continue;
    char letter = colon + 1 < piece.size() ? piece[colon + 1] : 's';
    columns.push_back({piece.substr(0, colon), letter, {}, {}, false});
  }
}

// The column an "@" line names: the last one of that name. A few names are
// compared one by one; more are put in a table on the first "@" line. Out of
// line, as the rest of the header's reading: the row loop's function stays
// small enough for the compiler to inline what the rows use.
class ColumnsByName {
 public:
  [[gnu::noinline]] ColumnsByName(const std::pmr::vector<Column>& columns, std::pmr::memory_resource* memory)
      : columns_(columns), table_(memory) {}
  [[gnu::noinline]] ~ColumnsByName() = default;

  [[gnu::noinline]] const Column* find(std::string_view name) {
    if (columns_.size() <= kCompared) {
      for (size_t c = columns_.size(); c-- > 0;)
        if (columns_[c].name == name) return &columns_[c];
      return nullptr;
    }
    if (table_.empty()) {
      table_.reserve(columns_.size());
      for (size_t c = 0; c < columns_.size(); ++c) table_[columns_[c].name] = c;
    }
    auto it = table_.find(name);
    return it == table_.end() ? nullptr : &columns_[it->second];
  }

 private:
  static constexpr size_t kCompared = 16;
  const std::pmr::vector<Column>& columns_;
  std::pmr::unordered_map<std::string_view, size_t, text::KeyedTextHash> table_;
};

[[noreturn, gnu::noinline]] void too_large(uint64_t records, uint64_t limit, size_t text_size) {
  throw py::ValueError("records[" + std::to_string(records) + "] expands beyond " + std::to_string(limit) +
                       " items (text of " + std::to_string(text_size) + " bytes)");
}

}  // namespace

Ref decode_text_records(std::string_view text) {
  Ref result = py::new_list(0);
  if (text.empty()) return result;
  // A small text's vectors, all of them, fit here.
  StackArena<6144> arena;
  std::pmr::memory_resource* const memory = &arena.resource;
  text::LineCursor lines(text);
  std::string_view line;
  if (!lines.next(line)) return result;

  std::pmr::vector<Ref> pool(memory);
  if (line.size() >= 5 && line.substr(0, 5) == "POOL:") {
    Pieces<','> entries(line.substr(5));
    std::string_view entry;
    while (entries.next(entry)) pool.push_back(py::new_str(entry));
    if (!lines.next(line)) return result;
  }

  const std::string_view header = line;
  if (header.size() < 7) return result;
  uint64_t records = 0;
  std::string_view column_list;
  if (header.substr(0, 7) == "SCHEMA:") {
    records = 1;
    column_list = header.substr(7);
  } else if (header.size() >= 8 && header.substr(0, 8) == "records[") {
    size_t close = header.find(']');
    std::string_view count =
        close == std::string_view::npos ? std::string_view{} : header.substr(8, close - 8);
    records = text::parse_u64(count).value_or(0);
    size_t colon = header.find(':');
    if (colon != std::string_view::npos) column_list = header.substr(colon + 1);
  } else {
    return result;
  }
  if (records == 0) return result;

  std::pmr::vector<Column> columns(memory);
  read_columns(column_list, columns);
  ColumnsByName by_name(columns, memory);

  std::pmr::vector<std::string_view> row_lines(memory);
  while (lines.next(line)) {
    if (!line.empty() && line[0] == '@') {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos || columns.empty()) continue;
      const Column* named = by_name.find(line.substr(1, eq - 1));
      if (!named) continue;
      Column& column = columns[static_cast<size_t>(named - columns.data())];
      column.at_values = line.substr(eq + 1);
      column.has_at = true;
      continue;
    }
    row_lines.push_back(line);
  }

  std::pmr::vector<size_t> at_columns(memory), row_columns(memory);
  for (size_t c = 0; c < columns.size(); ++c) (columns[c].has_at ? at_columns : row_columns).push_back(c);

  ExpansionBudget budget(text.size());
  const uint64_t with_rows = std::min<uint64_t>(records, row_lines.size());
  if (!budget.charge(records, kRecordUnits + at_columns.size()) ||
      !budget.charge(with_rows, row_columns.size()))
    too_large(records, budget.limit(), text.size());

  for (Column& c : columns) c.key = key_str(c.name);
  const CellDecoder cells(pool);

  // "@" values past the declared count are never looked at.
  std::pmr::vector<std::pmr::vector<Ref>> at_values(columns.size(), memory);
  for (size_t c : at_columns) {
    Pieces<';'> tokens(columns[c].at_values);
    std::string_view token;
    auto& values = at_values[c];
    while (values.size() < records && tokens.next(token))
      values.push_back(cells.decode(token, columns[c].letter));
  }

  // Records made from a template of their keys, when there are several; a
  // single record is made key by key, which costs less than a template.
  std::optional<py::RecordTemplate> at_only, full;
  if (records > 1) {
    std::vector<PyObject*> keys;
    for (size_t c : at_columns) keys.push_back(columns[c].key.get());
    at_only.emplace(keys);
    for (size_t c : row_columns) keys.push_back(columns[c].key.get());
    full.emplace(keys);
  }

  std::pmr::vector<Ref> rows(memory);
  rows.reserve(static_cast<size_t>(records));
  for (uint64_t r = 0; r < records; ++r) {
    Ref row = !full ? py::new_dict() : r < row_lines.size() ? full->make() : at_only->make();
    for (size_t c : at_columns) {
      const auto& values = at_values[c];
      py::dict_set(row.get(), columns[c].key.get(), r < values.size() ? values[r].get() : Py_None);
    }
    if (r < row_lines.size()) {
      Pieces<'\t'> pieces(row_lines[r]);
      for (size_t c : row_columns) {
        std::string_view piece;
        if (!pieces.next(piece)) piece = text::kNullToken;
        Ref value = cells.decode(piece, columns[c].letter);
        py::dict_set(row.get(), columns[c].key.get(), value.get());
      }
    }
    rows.push_back(std::move(row));
  }
  return py::list_of(std::move(rows));
}

}  // namespace keldo::columnar
