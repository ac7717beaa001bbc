#include "columnar/host/llm_reader.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "columnar/host/reader_support.hpp"
#include "columnar/read_limits.hpp"
#include "py/host.hpp"
#include "py/record_template.hpp"
#include "text/byte_scan.hpp"
#include "text/kept.hpp"
#include "text/llm_scalar.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

using py::Ref;

bool holds_structure(std::string_view s) { return text::contains_any_of<'"', '{', '['>(s.data(), s.size()); }

// Position of the first '"' at or after `from`, or the size.
size_t next_quote(std::string_view s, size_t from) {
  const void* q = std::memchr(s.data() + from, '"', s.size() - from);
  return q ? static_cast<size_t>(static_cast<const char*>(q) - s.data()) : s.size();
}

// Position past the doubled-quote run that starts inside a quoted run at
// `from`: the closing quote's position, or the size when it never closes.
size_t closing_quote(std::string_view s, size_t from) {
  for (size_t i = next_quote(s, from); i < s.size(); i = next_quote(s, i + 2)) {
    if (i + 1 >= s.size() || s[i + 1] != '"') return i;
  }
  return s.size();
}

// Cuts at every separator; a byte loop beats a library search on short tokens.
void plain_split(std::string_view text, char separator, Pieces& out) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == separator) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
}

void plain_lines(std::string_view text, Pieces& lines) {
  size_t start = 0;
  for (size_t cut = text.find('\n'); cut != std::string_view::npos; cut = text.find('\n', start)) {
    lines.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  lines.push_back(text.substr(start));
}

// The text between the quotes, each doubled quote read as one.
Ref unquote(std::string_view t) {
  std::string_view inner = t.substr(1, t.size() - 2);
  size_t q = next_quote(inner, 0);
  while (q < inner.size() && (q + 1 >= inner.size() || inner[q + 1] != '"')) q = next_quote(inner, q + 1);
  if (q >= inner.size()) return py::new_str(inner);
  // Runs between quotes are copied whole; a quote followed by one more is read as one.
  std::string s;
  s.reserve(inner.size());
  for (size_t i = 0; i < inner.size();) {
    const size_t at = next_quote(inner, i);
    if (at == inner.size()) {
      s.append(inner, i, std::string_view::npos);
      break;
    }
    s.append(inner, i, at + 1 - i);
    i = at + 1;
    if (i < inner.size() && inner[i] == '"') ++i;
  }
  return py::new_str(s);
}

// Position of the first ":" at depth 0 outside quoted runs, or npos.
size_t top_level_colon(std::string_view piece) {
  int64_t depth = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    i += text::find_first_of<'"', '[', '{', ']', '}', ':'>(piece.data() + i, piece.size() - i);
    if (i >= piece.size()) break;
    const char c = piece[i];
    if (c == '"') {
      i = next_quote(piece, i + 1);
    } else {
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        --depth;
      } else if (c == ':' && depth == 0) {
        return i;
      }
    }
  }
  return std::string_view::npos;
}

void enter(int level) {
  if (level > kMaxNesting)
    throw py::ValueError("LLM value nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

Ref parse_llm_value(std::string_view t, int level);

// Items of the lists being built, shared by the nested calls (each takes
// its own top part) and kept from call to call: a thread's pool of
// text/kept.hpp, empty between calls.
thread_local std::vector<Ref> list_items;

// For the scope of one decoding: drops what a failure left above the part
// of any decoding it runs within, and keeps the room within the thread's
// budget.
class ListItemsScope {
 public:
  ListItemsScope() : base_(list_items.size()) {}
  ~ListItemsScope() {
    list_items.resize(base_);
    if (base_ == 0 && list_items.capacity() * sizeof(Ref) > kept::kThreadLargest)
      std::vector<Ref>().swap(list_items);
  }
  ListItemsScope(const ListItemsScope&) = delete;
  ListItemsScope& operator=(const ListItemsScope&) = delete;

 private:
  size_t base_;
};

// Reads the lists that hold only lists and tokens without quotes, braces or
// brackets: then their top-level cuts are exactly the "|" between such
// items, and one pass builds what the cuts would. The items' stack is
// reached through the reader, not looked up again on every item.
struct PlainListReader {
  static constexpr size_t kFew = 4;
  std::vector<Ref>& items;

  // The list at t[pos] == '['; false for anything else (the caller then
  // takes the general path). `pos` ends past the closing bracket.
  bool read(std::string_view t, size_t& pos, int level, Ref& out) {
    if (level > kMaxNesting) return false;
    ++pos;
    if (pos < t.size() && t[pos] == ']') {
      ++pos;
      out = py::new_list(0);
      return true;
    }
    // The first few items, while they are decimals as read below, are held
    // here: a list of a few numbers (a pair of coordinates) is then built
    // without the shared stack. Past them, or at any other item, the loop
    // below goes on from the item reached.
    Ref few[kFew];
    size_t held = 0;
    for (;;) {
      double number = 0;
      const size_t length = text::read_llm_leading_decimal(t.data() + pos, t.size() - pos, number);
      if (length == 0 || pos + length >= t.size()) break;
      const char after = t[pos + length];
      if (after != '|' && after != ']') break;
      few[held++] = py::new_float(number);
      pos += length + 1;
      if (after == ']') {
        out = py::new_list(static_cast<Py_ssize_t>(held));
        for (size_t i = 0; i < held; ++i)
          py::list_set(out.get(), static_cast<Py_ssize_t>(i), std::move(few[i]));
        return true;
      }
      if (held == kFew) break;
    }
    const size_t base = items.size();
    for (size_t i = 0; i < held; ++i) items.push_back(std::move(few[i]));
    for (;;) {
      if (pos >= t.size()) break;
      if (t[pos] == '[') {
        Ref item;
        if (!read(t, pos, level + 1, item)) break;
        items.push_back(std::move(item));
      } else {
        // A decimal with a point that ends the item reads in place: such an
        // item holds none of the bytes the search below stops at.
        double number = 0;
        const size_t length = text::read_llm_leading_decimal(t.data() + pos, t.size() - pos, number);
        if (length != 0 && pos + length < t.size() && (t[pos + length] == '|' || t[pos + length] == ']')) {
          items.push_back(py::new_float(number));
          pos += length;
        } else {
          const size_t end =
              pos + text::find_first_of<'"', '[', ']', '{', '}', '|'>(t.data() + pos, t.size() - pos);
          if (end >= t.size() || (t[end] != '|' && t[end] != ']')) break;
          items.push_back(parse_llm_value(t.substr(pos, end - pos), level + 1));
          pos = end;
        }
      }
      if (pos >= t.size()) break;
      if (t[pos] == '|') {
        ++pos;
        continue;
      }
      if (t[pos] != ']') break;
      ++pos;
      const size_t n = items.size() - base;
      out = py::new_list(static_cast<Py_ssize_t>(n));
      for (size_t i = 0; i < n; ++i)
        py::list_set(out.get(), static_cast<Py_ssize_t>(i), std::move(items[base + i]));
      items.resize(base);
      return true;
    }
    items.resize(base);
    return false;
  }
};

// The dict t == "{...}" (not "{}") when each of its items is a key without
// quotes, brackets, braces, commas or colons, a colon, and a value that is a
// plain list (as PlainListReader reads it) or a token without quotes,
// brackets, braces or commas: then its top-level cuts are exactly the ","
// after each item and each item's first colon is its key's, and one pass
// builds what the cuts would. False for anything else, before any of the
// dict is given out (the caller then takes the general path).
bool read_plain_dict(std::string_view t, int level, Ref& out) {
  const size_t last = t.size() - 1;  // the closing brace
  Ref dict = py::new_dict();
  size_t pos = 1;
  while (pos < last) {
    const size_t colon =
        pos + text::find_first_of<'"', '[', ']', '{', '}', ':', ','>(t.data() + pos, t.size() - pos);
    if (colon >= last || t[colon] != ':') return false;
    const std::string_view key_text = t.substr(pos, colon - pos);
    size_t end = colon + 1;
    Ref value;
    if (t[end] == '[') {
      PlainListReader reader{list_items};
      if (!reader.read(t, end, level + 1, value)) return false;
      if (end != last && t[end] != ',') return false;
    } else {
      end += text::find_first_of<'"', '[', ']', '{', '}', ','>(t.data() + end, t.size() - end);
      if (end != last && t[end] != ',') return false;
    }
    Ref key = parse_llm_value(key_text, level + 1);
    if (!value) value = parse_llm_value(t.substr(colon + 1, end - colon - 1), level + 1);
    py::dict_set(dict.get(), key.get(), value.get());
    pos = end + 1;
  }
  out = std::move(dict);
  return true;
}

Ref read_list(std::string_view t, int level) {
  size_t end = 0;
  Ref plain;
  PlainListReader reader{list_items};
  if (reader.read(t, end, level, plain) && end == t.size()) return plain;
  enter(level);
  Pieces pieces;
  split_top_level(t.substr(1, t.size() - 2), '|', pieces);
  Ref list = py::new_list(static_cast<Py_ssize_t>(pieces.size()));
  for (size_t i = 0; i < pieces.size(); ++i)
    py::list_set(list.get(), static_cast<Py_ssize_t>(i), parse_llm_value(pieces[i], level + 1));
  return list;
}

Ref read_dict(std::string_view t, int level) {
  enter(level);
  Ref plain;
  if (read_plain_dict(t, level, plain)) return plain;
  Pieces pieces;
  split_top_level(t.substr(1, t.size() - 2), ',', pieces);
  Ref dict = py::new_dict();
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    const size_t colon = top_level_colon(piece);
    if (colon == std::string_view::npos) continue;
    Ref key = parse_llm_value(piece.substr(0, colon), level + 1);
    Ref value = parse_llm_value(piece.substr(colon + 1), level + 1);
    py::dict_set(dict.get(), key.get(), value.get());
  }
  return dict;
}

// The objects of what tokens mean: the one place where the reader's
// meanings become host objects (a column of a kind letter holds scalars).
struct ScalarValues {
  Ref null() const { return py::none(); }
  Ref boolean(bool v) const { return py::new_bool(v); }
  Ref integer(int64_t v) const { return py::new_int(v); }
  Ref number(double v) const { return py::new_float(v); }
  Ref text(std::string_view t) const { return py::new_str(t); }
  Ref empty_text() const { return py::new_str(""); }
  Ref quoted(std::string_view t) const { return unquote(t); }
};

// At nested positions, also the containers, read at nesting `level`.
struct HostValues : ScalarValues {
  int level;

  Ref empty_list() const { return py::new_list(0); }
  Ref empty_dict() const { return py::new_dict(); }
  Ref list(std::string_view t) const { return read_list(t, level); }
  Ref dict(std::string_view t) const { return read_dict(t, level); }
};

Ref parse_llm_value(std::string_view t, int level) {
  const HostValues values{{}, level};
  return text::read_llm_scalar<text::kNestedLetter>(t, values);
}

// One str per distinct short text of a column, given out again when the
// text comes back: columns that repeat a few words then build each of them
// once. Columns whose texts rarely repeat soon turn it off, so that they pay
// only the first lookups.
class TextReuse {
 public:
  TextReuse() = default;
  TextReuse(const TextReuse&) = delete;
  TextReuse& operator=(const TextReuse&) = delete;
  TextReuse(TextReuse&&) = default;
  TextReuse& operator=(TextReuse&&) = default;

  // A str of the text, a token without quotes. The first few texts of a
  // column are made without the table, which a column of a few rows would
  // only fill and empty again.
  [[gnu::always_inline]] Ref get(std::string_view t) {
    if (!on_ || t.size() > 16 || t.empty()) return py::new_str(t);
    if (made_before_table_ < kMadeBeforeTable) {
      ++made_before_table_;
      return py::new_str(t);
    }
    return look_up(t);
  }

 private:
  [[gnu::noinline]] Ref look_up(std::string_view t) {
    if (slots_.empty()) slots_.resize(kSlots);
    uint64_t a = 0;
    uint64_t b = 0;
    key_of(t, a, b);
    const uint32_t size = static_cast<uint32_t>(t.size());
    uint64_t h = (a ^ (b << 29 | b >> 35) ^ size) * 0x9E3779B97F4A7C15ULL;
    for (size_t i = static_cast<size_t>(h >> (64 - kSlotBits));; i = (i + 1) & (kSlots - 1)) {
      Slot& slot = slots_[i];
      if (!slot.str) {
        Ref str = py::new_str(t);
        if (used_ < kMaxUsed) {
          slot = Slot{a, b, size, Ref::borrow(str.get())};
          ++used_;
        }
        count(false);  // last: it may let go of the slots
        return str;
      }
      if (slot.size == size && slot.a == a && slot.b == b) {
        Ref str = Ref::borrow(slot.str.get());
        count(true);
        return str;
      }
    }
  }

  static constexpr size_t kSlotBits = 7;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  static constexpr size_t kMaxUsed = kSlots * 3 / 4;
  // Lookups per check of the share found, and the fewest found to go on.
  static constexpr uint32_t kWindow = 128;
  static constexpr uint32_t kMinFound = 16;
  static constexpr uint32_t kMadeBeforeTable = 4;

  struct Slot {
    uint64_t a = 0;
    uint64_t b = 0;
    uint32_t size = 0;
    Ref str;
  };

  // The bytes of a text of 1 to 16 bytes as two words, which with its size
  // tell it apart from every other: two loads that overlap cover it whole.
  static void key_of(std::string_view t, uint64_t& a, uint64_t& b) {
    const char* p = t.data();
    const size_t n = t.size();
    if (n >= 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t x = 0;
      uint32_t y = 0;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      a = x;
      b = y;
    } else {
      a = static_cast<unsigned char>(p[0]) |
          static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
          static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
      b = 0;
    }
  }

  void count(bool found) {
    found_ += found ? 1 : 0;
    if (++looked_ < kWindow) return;
    if (found_ < kMinFound) {
      on_ = false;
      slots_.clear();
      slots_.shrink_to_fit();
    }
    looked_ = 0;
    found_ = 0;
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint32_t looked_ = 0;
  uint32_t found_ = 0;
  uint32_t made_before_table_ = 0;
  bool on_ = true;
};

// A column of the row loop: its key, its letter and, for text columns, the
// strs already made for its texts.
struct LlmColumn {
  Ref key;
  char letter;
  // Whether no column before it has the same key: its None can then be left
  // to the record's template, which holds None for every key. False for all
  // where the rows are made without a template.
  bool first_of_key = true;
  TextReuse texts;
};

// The values of a text column's tokens: bare texts through the column's
// strs.
struct ColumnTexts : ScalarValues {
  TextReuse& texts;
  Ref text(std::string_view t) const { return texts.get(t); }
};

// The value of a column's token under the column's letter.
[[gnu::always_inline]] inline Ref convert_cell(std::string_view t, LlmColumn& column) {
  const ScalarValues values;
  switch (column.letter) {
    case 'b':
      return text::read_llm_scalar<'b'>(t, values);
    case 'd':
      return text::read_llm_scalar<'d'>(t, values);
    case 'f':
      return text::read_llm_scalar<'f'>(t, values);
    case 'n':
      return text::read_llm_scalar<'n'>(t, values);
    case 's': {
      const ColumnTexts texts{{}, column.texts};
      return text::read_llm_scalar<'s'>(t, texts);
    }
    default:
      return parse_llm_value(t, 1);
  }
}

// A column name as the header token wrote it: "$0=" for the empty name,
// quoted when it holds a special byte.
Ref column_key(std::string_view token) {
  if (token == text::kEmptyTextToken) return py::new_str("");
  if (text::is_quoted_token(token)) return unquote(token);
  return key_str(token);
}

bool is_kind_letter(char c) { return c == 'b' || c == 'd' || c == 'f' || c == 'm' || c == 'n' || c == 's'; }

// Marks the columns whose key no column before has: when every key is
// distinct the template holds one entry per column, else the keys are
// compared (as the dict does).
void mark_first_of_keys(std::pmr::vector<LlmColumn>& columns, const py::RecordTemplate& record) {
  if (static_cast<size_t>(PyDict_Size(record.make().get())) == columns.size()) return;
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string_view key = py::utf8(columns[c].key.get());
    for (size_t e = 0; e < c && columns[c].first_of_key; ++e)
      if (py::utf8(columns[e].key.get()) == key) columns[c].first_of_key = false;
  }
}

}  // namespace

void split_llm_lines(std::string_view text, Pieces& lines) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    i += text::find_first_of<'"', '\n'>(text.data() + i, text.size() - i);
    if (i >= text.size()) break;
    if (text[i] == '"') {
      i = closing_quote(text, i + 1);
    } else {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
}

void split_top_level(std::string_view text, char separator, Pieces& out) {
  int64_t depth = 0;
  size_t start = 0;
  const auto find = separator == '|' ? &text::find_first_of<'"', '[', '{', ']', '}', '|'>
                                     : &text::find_first_of<'"', '[', '{', ']', '}', ','>;
  for (size_t i = 0; i < text.size(); ++i) {
    if (separator == '|' || separator == ',') {
      i += find(text.data() + i, text.size() - i);
      if (i >= text.size()) break;
    }
    const char c = text[i];
    if (c == '"') {
      i = closing_quote(text, i + 1);
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == separator && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
}

void split_llm_row(std::string_view line, Pieces& out) {
  size_t pos = 0;
  const size_t n = line.size();
  while (pos < n) {
    const char c = line[pos];
    size_t end = n;
    if (c == '"') {
      const size_t close = closing_quote(line, pos + 1);
      if (close < n) end = close + 1;
    } else if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      const auto find = c == '[' ? &text::find_first_of<'"', '[', ']'> : &text::find_first_of<'"', '{', '}'>;
      int64_t count = 0;
      for (size_t i = pos; i < n; ++i) {
        i += find(line.data() + i, n - i);
        if (i >= n) break;
        const char b = line[i];
        if (b == '"') {
          i = next_quote(line, i + 1);
        } else {
          if (b == c) {
            ++count;
          } else if (b == close && --count == 0) {
            end = i + 1;
            break;
          }
        }
      }
    } else {
      const size_t comma = line.find(',', pos);
      if (comma != std::string_view::npos) end = comma;
    }
    out.push_back(line.substr(pos, end - pos));
    pos = end;
    if (pos < n && line[pos] == ',') ++pos;
  }
}

Ref decode_llm_records(std::string_view text) {
  if (text.size() < 2 || text.substr(0, 2) != "L|")
    throw py::ValueError("Not a KELDO LLM payload: must start with 'L|'");
  const ListItemsScope items_scope;
  // One library search per byte over the whole text: only texts holding one
  // of them need the quote-aware cuts.
  const bool quoted = text.find('"') != std::string_view::npos;
  const bool structured =
      quoted || text.find('{') != std::string_view::npos || text.find('[') != std::string_view::npos;
  // Without quotes the lines are cut at every LF, and the rows of the column
  // form are taken one by one as they are found.
  // A small text's vectors, all of them, fit here.
  StackArena<6144> arena;
  std::pmr::memory_resource* const memory = &arena.resource;
  Pieces lines(memory);
  if (quoted) split_llm_lines(text, lines);
  const std::string_view header = quoted ? lines[0] : text.substr(0, text.find('\n'));
  const std::string_view rest = header.substr(2);
  if ((rest == "{}" || rest.empty()) && !quoted) plain_lines(text, lines);
  std::pmr::vector<Ref> items(memory);

  if (rest == "{}") {
    for (size_t l = 1; l < lines.size(); ++l)
      if (lines[l] == "{}") items.push_back(py::new_dict());
  } else if (rest.empty()) {
    for (size_t l = 1; l < lines.size(); ++l)
      if (!lines[l].empty()) items.push_back(parse_llm_value(lines[l], 1));
  } else {
    Pieces tokens(memory);
    if (holds_structure(rest)) {
      split_top_level(rest, ',', tokens);
    } else {
      plain_split(rest, ',', tokens);
    }
    std::pmr::vector<LlmColumn> columns(memory);
    columns.reserve(tokens.size());
    for (std::string_view t : tokens) {
      if (t.size() >= 3 && t[t.size() - 2] == ':' && is_kind_letter(t.back())) {
        columns.push_back({column_key(t.substr(0, t.size() - 2)), t.back(), true, {}});
      } else {
        columns.push_back({column_key(t), 'm', true, {}});
      }
    }
    const size_t row_lines = quoted ? lines.size() - 1 : text::count_of<'\n'>(text.data(), text.size());
    // Rows made from a template of their keys, when there are several; a
    // single row is made key by key, which costs less than a template, and
    // then every column sets its value.
    std::optional<py::RecordTemplate> record;
    if (row_lines > 1) {
      std::vector<PyObject*> keys;
      for (const LlmColumn& c : columns) keys.push_back(c.key.get());
      record.emplace(keys);
      mark_first_of_keys(columns, *record);
    } else {
      for (LlmColumn& c : columns) c.first_of_key = false;
    }
    ExpansionBudget budget(text.size());
    items.reserve(row_lines);
    const auto read_row = [&](std::string_view line, size_t l) {
      if (line.empty()) return;
      if (!budget.charge(kRecordUnits + columns.size()))
        throw py::ValueError("LLM payload expands beyond " + std::to_string(budget.limit()) +
                             " items at line " + std::to_string(l + 1) + " (text of " +
                             std::to_string(text.size()) + " bytes)");
      Ref row = record ? record->make() : py::new_dict();
      const auto set = [&row](const LlmColumn& column, Ref value) {
        if (value.get() != Py_None || !column.first_of_key)
          py::dict_set(row.get(), column.key.get(), value.get());
      };
      if (structured && holds_structure(line)) {
        tokens.clear();
        split_llm_row(line, tokens);
        for (size_t c = 0; c < columns.size(); ++c)
          set(columns[c], convert_cell(c < tokens.size() ? tokens[c] : text::kNullToken, columns[c]));
      } else {
        // Plain cuts at every ",", taken as the columns need them.
        text::SeparatorCuts<','> cuts(line);
        size_t start = 0;
        for (LlmColumn& column : columns) {
          std::string_view token = text::kNullToken;
          if (start <= line.size()) {
            const size_t end = cuts.next();
            token = line.substr(start, end - start);
            start = end + 1;
          }
          set(column, convert_cell(token, column));
        }
      }
      items.push_back(std::move(row));
    };
    if (quoted) {
      for (size_t l = 1; l < lines.size(); ++l) read_row(lines[l], l);
    } else {
      size_t l = 1;
      for (size_t start = header.size() + 1; start <= text.size(); ++l) {
        const void* cut = std::memchr(text.data() + start, '\n', text.size() - start);
        const size_t end =
            cut ? static_cast<size_t>(static_cast<const char*>(cut) - text.data()) : text.size();
        read_row(text.substr(start, end - start), l);
        start = end + 1;
      }
    }
  }

  return py::list_of(std::move(items));
}

}  // namespace keldo::columnar
