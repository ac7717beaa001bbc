#include "columnar/text_writer.hpp"

#include "columnar/scratch.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/escape_steps.hpp"
#include "text/float_text.hpp"
#include "text/out_buffer.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

// Each of TAB, LF, CR and the backslash as a backslash and its letter.
constexpr text::EscapePairs kEscapePairs = [] {
  text::EscapePairs pairs{};
  for (const auto& [c, letter] : {std::pair{'\t', 't'}, {'\n', 'n'}, {'\r', 'r'}, {'\\', '\\'}}) {
    pairs.first[c & 15] = '\\';
    pairs.second[c & 15] = letter;
  }
  return pairs;
}();

// Escapes p[0, n) into w, which has room for 2n + 32 bytes, writing each of
// the bytes Cs as a backslash and its letter, and returns the end.
// Its loop carries long texts; the entry is put on a cache line of its own so
// that the loop's speed does not change with the code around it.
template <char... Cs>
[[gnu::aligned(64)]] char* escape_into(const char* p, size_t n, char* w) {
  static_assert(((Cs == '\t' || Cs == '\n' || Cs == '\r' || Cs == '\\') && ...));
  return text::escaped_copy<Cs...>(w, p, n, kEscapePairs);
}

// Appends s with the bytes Cs escaped. Short texts are checked in one step
// and appended whole.
template <char... Cs>
void write_with_escapes(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n < 64 && !text::contains_any_of<Cs...>(p, n)) {
    out.append(p, n);
    return;
  }
  const size_t start = out.size();
  out.resize(start + 2 * n + 32);
  out.resize(static_cast<size_t>(escape_into<Cs...>(p, n, out.data() + start) - out.data()));
}

void write_escaped(std::string& out, std::string_view s) {
  write_with_escapes<'\t', '\n', '\r', '\\'>(out, s);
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

namespace {

// A name at w, which has room for twice its length and 32 bytes more. The
// backslash is escaped as in values, so that a name holding a line feed and
// one holding a backslash and "n" stay two names.
[[gnu::always_inline]] inline char* put_text_name(char* w, std::string_view name) {
  if (name.size() < 64 && !text::contains_any_of<'\n', '\r', '\\'>(name.data(), name.size())) {
    std::memcpy(w, name.data(), name.size());
    return w + name.size();
  }
  return escape_into<'\n', '\r', '\\'>(name.data(), name.size(), w);
}

}  // namespace

void write_text_name(std::string& out, std::string_view name) {
  const size_t at = out.size();
  out.resize(at + 2 * name.size() + 32);
  out.resize(static_cast<size_t>(put_text_name(out.data() + at, name) - out.data()));
}

void write_column_list(std::string& out, const std::vector<uint32_t>& name_ids, std::span<const char> letters,
                       const StringInterner& interner) {
  // Room for every name escaped whole, and the escape's own slack once: the
  // list is written through a pointer, then cut to what it took.
  size_t most = 32;
  for (uint32_t id : name_ids) most += 2 * interner.text(id).size() + 3;
  const size_t at = out.size();
  out.resize(at + most);
  char* w = out.data() + at;
  for (size_t c = 0; c < name_ids.size(); ++c) {
    if (c) *w++ = ',';
    w = put_text_name(w, interner.text(name_ids[c]));
    *w++ = ':';
    *w++ = letters[c];
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

namespace {

// Raw writes at the end of a string: room is made in slices that grow with
// what is written, up to 4096 bytes, so that a cell costs one check of the
// space left and a small output is not filled far ahead of its few bytes;
// the string is cut to what was written when the sink goes.
using Sink = text::OutBuffer<text::Appended<std::string>, text::Slices<256, 4096>>;

// A text of fewer than 64 bytes at w, which has room for twice its length;
// `escapes` false when no string of the store holds a byte to escape.
char* put_short_text(char* w, const char* p, size_t n, bool escapes = true) {
  if (!escapes || !text::contains_any_of<'\t', '\n', '\r', '\\'>(p, n)) {
    text::copy_short(w, p, n);
    return w + n;
  }
  return escape_into<'\t', '\n', '\r', '\\'>(p, n, w);
}

constexpr size_t kShortText = 64;

// A long text in slices, so that the room asked for stays near what is
// written and no pass is spent counting the escapes first.
void put_long_text(Sink& sink, const char* p, size_t n) {
  constexpr size_t kSlice = 4096;
  for (size_t at = 0; at < n; at += kSlice) {
    const size_t m = std::min(kSlice, n - at);
    sink.done(escape_into<'\t', '\n', '\r', '\\'>(p + at, m, sink.room(2 * m + 32)));
  }
}

// What one scan over the bytes of every interned string tells: whether any
// holds a byte to escape, and whether any holds ";" (which keeps its column
// off an "@" line). Most record lists hold neither, and then no cell needs
// the checks. The interner keeps its strings one after another in one
// buffer, from the first string's start to the last one's end.
struct StringFacts {
  bool escapes = true;
  bool semicolons = true;
};

// The scan for ";" only when some column may become an "@" line.
StringFacts scan_strings(const StringInterner& interner, bool ask_semicolons) {
  StringFacts facts;
  const size_t count = interner.size();
  if (count == 0) return {false, false};
  const char* begin = interner.text(0).data();
  const std::string_view last = interner.text(static_cast<uint32_t>(count - 1));
  const auto n = static_cast<size_t>(last.data() + last.size() - begin);
  // Long strings are checked as they are written, in the same pass that
  // copies them: a scan of their bytes ahead would read them all twice.
  if (n / count >= kShortText) return facts;
  facts.escapes = text::find_first_of<'\t', '\n', '\r', '\\'>(begin, n) != n;
  facts.semicolons = ask_semicolons && n != 0 && std::memchr(begin, ';', n) != nullptr;
  return facts;
}

// The most a cell other than a written-out string takes, with the separator
// before it: a float's text is the longest.
constexpr size_t kCellRoom =
    1 + std::max({text::kFloatRoom, size_t{24}, size_t{16}, text::kEmptyTextToken.size()});

// Any cell but a written-out string, at w with kCellRoom bytes of room.
char* put_short_cell(char* w, const Cell& cell, const StringPool& text_pool) {
  switch (cell.tag) {
    case CellTag::Null:
      *w = text::kNullChar;
      return w + 1;
    case CellTag::Bool:
      *w = cell.bool_value ? text::kTrueChar : text::kFalseChar;
      return w + 1;
    case CellTag::Int:
      return text::write_i64(w, cell.number.i);
    case CellTag::Float:
      return text::write_float(w, cell.number.f);
    case CellTag::String:
      break;
  }
  if (!text_pool.is_pooled(cell.string_id)) {
    std::memcpy(w, text::kEmptyTextToken.data(), text::kEmptyTextToken.size());
    return w + text::kEmptyTextToken.size();
  }
  const uint32_t k = text_pool.by_id[cell.string_id].index;
  *w++ = '#';
  if (k <= 9) {
    *w++ = static_cast<char>('0' + k);
  } else {
    *w++ = '{';
    w = std::to_chars(w, w + 12, k).ptr;
    *w++ = '}';
  }
  return w;
}

}  // namespace

bool fits_at_line(const CellColumn& cells, std::string_view name, const StringInterner& interner,
                  const StringPool& text_pool) {
  if (name.find('=') != std::string_view::npos) return false;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells.tag(i) == CellTag::String && !text_pool.is_pooled(cells.id_at(i)) &&
        interner.text(cells.id_at(i)).find(';') != std::string_view::npos)
      return false;
  }
  return true;
}

namespace {

// The "@" flags, the cells looked at only when some string holds ";"; none
// for one record, which writes no "@" line.
std::vector<uint8_t> at_flags_of(const ColumnStore& store, std::span<const ColumnStrategy> strategies,
                                 size_t records, const StringPool& text_pool, bool semicolons) {
  if (records < 2) return {};
  std::vector<uint8_t> flags(store.column_count(), 0);
  for (size_t c = 0; c < flags.size(); ++c) {
    ColumnStrategy s = strategies[c];
    if (s != ColumnStrategy::Rle && s != ColumnStrategy::Pool) continue;
    const std::string_view name = store.interner.text(store.name_ids[c]);
    flags[c] = semicolons ? fits_at_line(store.columns[c], name, store.interner, text_pool)
                          : name.find('=') == std::string_view::npos;
  }
  return flags;
}

}  // namespace

void write_schema_line(std::string& out, const std::vector<uint32_t>& name_ids, std::span<const char> letters,
                       const StringInterner& interner) {
  out += "SCHEMA:";
  write_column_list(out, name_ids, letters, interner);
}

void write_records_line(std::string& out, size_t records, const std::vector<uint32_t>& name_ids,
                        std::span<const char> letters, const StringInterner& interner) {
  out += "records[";
  text::append_u64(out, records);
  out += "]:";
  write_column_list(out, name_ids, letters, interner);
}

namespace {

// The write position and the end of its room, in locals of the loop that
// writes: the string is asked again only when the room runs short.
struct Pen {
  Sink& sink;
  char* w;
  char* limit;
  explicit Pen(Sink& s, size_t n) : sink(s), w(s.room(n)), limit(s.limit()) {}
  void need(size_t n) {
    if (static_cast<size_t>(limit - w) < n) [[unlikely]]
      refill(n);
  }
  [[gnu::noinline]] void refill(size_t n) {
    sink.done(w);
    w = sink.room(n);
    limit = sink.limit();
  }
  // A written-out text at w, with room for `after` bytes past it.
  void text(std::string_view s, size_t after, bool escapes) {
    const size_t n = s.size();
    if (n < kShortText) {
      need(2 * n + after);
      w = put_short_text(w, s.data(), n, escapes);
      return;
    }
    long_text(s, after);
  }
  // Out of line: the loops that write cells keep their registers for them.
  [[gnu::noinline]] void long_text(std::string_view s, size_t after) {
    sink.done(w);
    put_long_text(sink, s.data(), s.size());
    w = sink.room(after);
    limit = sink.limit();
  }
};

// The token of each string as "@" lines write it, made on its first use:
// the columns of "@" lines are run and pool columns, whose few strings come
// again and again, and a copy of the token costs less than asking the pool,
// the string's bytes and their escapes each time.
class StringTokens {
 public:
  StringTokens(const StringInterner& interner, const StringPool& text_pool, bool escapes)
      : interner_(interner), text_pool_(text_pool), escapes_(escapes) {}

  std::string_view text(uint32_t id) const { return interner_.text(id); }
  bool escapes() const { return escapes_; }

  // The token of string `id` when it is shorter than kShortText bytes; false
  // for a longer one, which the caller writes out itself. The token's start
  // has kShortText bytes after it that may be read, so that it can be copied
  // in one fixed-size move.
  bool short_token(uint32_t id, std::string_view& token) {
    // Grown to the ids met: the few strings of these columns are mostly
    // seen early, and a table for every string would add to the peak.
    if (id >= spans_.size()) [[unlikely]]
      spans_.resize(std::min(interner_.size(), std::max<size_t>(id + 1, 2 * spans_.size())), kUnmade);
    uint32_t span = spans_[id];
    if (span == kUnmade) [[unlikely]]
      span = make(id);
    if (span == kLong) return false;
    token = {bytes_.data() + (span >> 6), static_cast<size_t>(span & 63)};
    return true;
  }

 private:
  static constexpr uint32_t kUnmade = ~uint32_t{0};
  static constexpr uint32_t kLong = kUnmade - 1;
  static_assert(kShortText == 64);  // a token's length takes the low six bits

  [[gnu::noinline]] uint32_t make(uint32_t id) {
    const size_t start = end_;
    bytes_.resize(start);
    const std::string_view text = interner_.text(id);
    if (text_pool_.is_pooled(id) || text.empty()) {
      char cell[kCellRoom];
      bytes_.append(cell, static_cast<size_t>(put_short_cell(cell, Cell::string(id), text_pool_) - cell));
    } else if (text.size() < kShortText) {
      if (escapes_) {
        write_escaped(bytes_, text);
      } else {
        bytes_.append(text);
      }
    }
    const size_t length = bytes_.size() - start;
    uint32_t span = static_cast<uint32_t>((start << 6) | length);
    // Long texts are not kept, so that the tokens take little room, nor are
    // tokens past the 64 MiB that a span can point into.
    if (length == 0 || length >= kShortText || start >= (kLong >> 6)) {
      span = kLong;
    } else {
      end_ = start + length;
    }
    bytes_.resize(end_ + kShortText);
    spans_[id] = span;
    return span;
  }

  const StringInterner& interner_;
  const StringPool& text_pool_;
  bool escapes_;
  std::string bytes_;
  size_t end_ = 0;               // of the tokens in bytes_, which has kShortText bytes more
  std::vector<uint32_t> spans_;  // start << 6 | length, by id
};

// The cells of an "@" line, the strings' tokens copied from `tokens`.
void put_at_cells(std::string& out, const CellColumn& cells, size_t records, StringTokens& tokens,
                  const StringPool& text_pool) {
  Sink sink(out);
  Pen pen(sink, kCellRoom);
  const size_t stored = std::min(records, cells.size());
  for (size_t r = 0; r < stored; ++r) {
    pen.need(kCellRoom);
    if (r) *pen.w++ = ';';
    const Cell cell = cells[r];
    if (cell.tag != CellTag::String) {
      pen.w = put_short_cell(pen.w, cell, text_pool);
      continue;
    }
    std::string_view token;
    if (tokens.short_token(cell.string_id, token)) {
      // The room of a cell holds kShortText bytes past the separator.
      static_assert(kCellRoom >= kShortText + 1);
      std::memcpy(pen.w, token.data(), kShortText);
      pen.w += token.size();
    } else {
      pen.text(tokens.text(cell.string_id), 0, tokens.escapes());
    }
  }
  for (size_t r = stored; r < records; ++r) {
    pen.need(kCellRoom);
    if (r) *pen.w++ = ';';
    *pen.w++ = text::kNullChar;
  }
  sink.done(pen.w);
}

void put_at_head(std::string& out, std::string_view name) {
  out += '@';
  write_text_name(out, name);
  out += '=';
}

// The rows from record `first` on, each after a LF but the first. Room for a
// row's short cells is made once per row, and again only after a written-out
// string.
void put_text_rows(Sink& sink, const std::vector<CellColumn>& columns, std::span<const size_t> row_columns,
                   size_t first, size_t records, const StringInterner& interner, const StringPool& text_pool,
                   bool escapes) {
  struct Column {
    const uint64_t* payloads;
    const uint8_t* tags;  // null when every cell has the tag `only`
    size_t size;
    CellTag only;
    Cell at(size_t r) const {
      if (r >= size) return Cell::null();
      return CellColumn::cell_of(tags ? static_cast<CellTag>(tags[r]) : only, payloads[r]);
    }
  };
  SmallVector<Column, ColumnAnalysis::kInlineColumns> row(row_columns.size(), Column{});
  for (size_t i = 0; i < row.size(); ++i) {
    const CellColumn& column = columns[row_columns[i]];
    row[i] = {column.payloads(), column.uniform() ? nullptr : column.tags(), column.size(),
              column.only_tag()};
  }
  const size_t count = row.size();
  // The LF before the row, its cells and their separators, and the byte an
  // escaped "@" moves it up by.
  const size_t row_room = count * kCellRoom + 2;
  Pen pen(sink, row_room);
  for (size_t r = first; r < records; ++r) {
    pen.need(row_room);
    if (r != first) *pen.w++ = '\n';
    const auto row_at = static_cast<size_t>(pen.w - sink.data());
    for (size_t i = 0; i < count; ++i) {
      if (i) *pen.w++ = '\t';
      const Cell cell = row[i].at(r);
      if (cell.tag == CellTag::String) {
        const std::string_view text = interner.text(cell.string_id);
        if (!text.empty() && !text_pool.is_pooled(cell.string_id)) {
          pen.text(text, (count - i) * kCellRoom + 2, escapes);
          continue;
        }
      }
      pen.w = put_short_cell(pen.w, cell, text_pool);
    }
    // A row starting with "@" would read as an "@" line.
    char* const start = sink.data() + row_at;
    if (pen.w > start && *start == '@') {
      const auto length = static_cast<size_t>(pen.w - start);
      std::memmove(start + 1, start, length);
      *start = '\\';
      ++pen.w;
    }
  }
  sink.done(pen.w);
}

}  // namespace

void write_text_form(std::string& out, const ColumnStore& store, size_t records, const StringPool& text_pool,
                     std::span<const char> letters, std::span<const ColumnStrategy> strategies) {
  if (records == 0) return;
  const size_t columns = store.column_count();
  const StringInterner& interner = store.interner;
  const bool at_candidates =
      records >= 2 && std::any_of(strategies.begin(), strategies.end(), [](ColumnStrategy s) {
        return s == ColumnStrategy::Rle || s == ColumnStrategy::Pool;
      });
  const StringFacts facts = scan_strings(interner, at_candidates);
  const std::vector<uint8_t> at_flags = at_flags_of(store, strategies, records, text_pool, facts.semicolons);
  SmallVector<size_t, ColumnAnalysis::kInlineColumns> row_columns;
  row_columns.reserve(columns);
  for (size_t c = 0; c < columns; ++c)
    if (at_flags.empty() || !at_flags[c]) row_columns.push_back(c);
  if (!text_pool.empty()) {
    write_pool_line(out, text_pool, interner);
    out += '\n';
  }
  if (records == 1) {
    write_schema_line(out, store.name_ids, letters, interner);
    out += '\n';
    Sink sink(out);
    put_text_rows(sink, store.columns, row_columns, 0, 1, interner, text_pool, facts.escapes);
    return;
  }
  write_records_line(out, records, store.name_ids, letters, interner);
  out += '\n';
  StringTokens tokens(interner, text_pool, facts.escapes);
  for (size_t c = 0; c < columns; ++c) {
    if (!at_flags[c]) continue;
    put_at_head(out, interner.text(store.name_ids[c]));
    put_at_cells(out, store.columns[c], records, tokens, text_pool);
    out += '\n';
  }
  if (row_columns.empty()) {
    out.pop_back();
    return;
  }
  Sink sink(out);
  put_text_rows(sink, store.columns, row_columns, 0, records, interner, text_pool, facts.escapes);
}

size_t text_form_estimate(const ColumnStore& store, size_t records) {
  return 64 + 8 * store.column_count() * (records + 1);
}

std::string encode_text_columns(const ColumnStore& store, size_t records, uint64_t pool_size_limit) {
  const size_t columns = store.column_count();
  if (records == 0 || columns == 0) return {};
  // One record writes no "@" lines, so its strategies are never asked.
  const ColumnAnalysis a =
      analyse_columns(store.columns, store.interner, pool_size_limit, records >= 2, /*int_forms=*/false);
  const StringPool text_pool = text_form_pool(a.pool, store.interner);
  std::string out = scratch::bytes(text_form_estimate(store, records));
  write_text_form(out, store, records, text_pool, a.letters, a.strategies);
  return out;
}

}  // namespace keldo::columnar
