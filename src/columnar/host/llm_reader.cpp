#include "columnar/host/llm_reader.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "columnar/read_limits.hpp"
#include "py/host.hpp"
#include "py/record_template.hpp"
#include "text/decimal.hpp"
#include "text/float_parse.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

using py::Ref;

bool holds_structure(std::string_view s) {
  for (char c : s)
    if (c == '"' || c == '{' || c == '[') return true;
  return false;
}

// Cuts at every separator; a byte loop beats a library search on short tokens.
void plain_split(std::string_view text, char separator, std::vector<std::string_view>& out) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == separator) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
}

std::vector<std::string_view> plain_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t cut = text.find('\n'); cut != std::string_view::npos; cut = text.find('\n', start)) {
    lines.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool is_quoted(std::string_view t) { return t.size() >= 2 && t.front() == '"' && t.back() == '"'; }

// The text between the quotes, each doubled quote read as one.
Ref unquote(std::string_view t) {
  std::string_view inner = t.substr(1, t.size() - 2);
  if (inner.find("\"\"") == std::string_view::npos) return py::new_str(inner);
  std::string s;
  s.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    s += inner[i];
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return py::new_str(s);
}

Ref new_nan() { return py::new_float(std::numeric_limits<double>::quiet_NaN()); }
Ref new_inf(bool negative) {
  const double inf = std::numeric_limits<double>::infinity();
  return py::new_float(negative ? -inf : inf);
}

// Position of the first ":" at depth 0 outside quoted runs, or npos.
size_t top_level_colon(std::string_view piece) {
  bool quoted = false;
  int64_t depth = 0;
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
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

Ref parse_llm_value(std::string_view t, int level) {
  if (t.size() == 1) {
    if (t[0] == text::kNullChar) return py::none();
    if (t[0] == text::kTrueChar) return py::new_bool(true);
    if (t[0] == text::kFalseChar) return py::new_bool(false);
  }
  if (t == "{}") return py::new_dict();
  if (t == "[]") return py::new_list(0);
  if (t == text::kEmptyTextToken) return py::new_str("");
  if (t == "nan") return new_nan();
  if (t == "inf") return new_inf(false);
  if (t == "-inf") return new_inf(true);
  if (is_quoted(t)) return unquote(t);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    enter(level);
    std::vector<std::string_view> pieces;
    split_top_level(t.substr(1, t.size() - 2), '|', pieces);
    Ref list = py::new_list(static_cast<Py_ssize_t>(pieces.size()));
    for (size_t i = 0; i < pieces.size(); ++i)
      py::list_set(list.get(), static_cast<Py_ssize_t>(i), parse_llm_value(pieces[i], level + 1));
    return list;
  }
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    enter(level);
    std::vector<std::string_view> pieces;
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
  if (auto v = text::parse_i64(t)) return py::new_int(*v);
  if (auto v = text::parse_float(t)) return py::new_float(*v);
  return py::new_str(t);
}

Ref convert_llm_token(std::string_view t, char letter) {
  switch (letter) {
    case 'b':
      if (t == text::kTrueToken) return py::new_bool(true);
      if (t == text::kFalseToken) return py::new_bool(false);
      return py::none();
    case 'n':
      return py::none();
    case 'd':
      if (t.size() == 1) {
        if (t[0] >= '0' && t[0] <= '9') return py::new_int(t[0] - '0');
        if (t[0] == text::kNullChar) return py::none();
        return py::new_str(t);
      }
      if (t.size() > 1)
        if (auto v = text::parse_i64(t)) return py::new_int(*v);
      return py::new_str(t);
    case 'f':
      if (t == "-inf") return new_inf(true);
      if (t == "nan") return new_nan();
      if (t == "inf") return new_inf(false);
      if (t == text::kNullToken) return py::none();
      if (auto v = text::parse_float(t)) return py::new_float(*v);
      return py::new_str(t);
    case 's':
      if (t.empty() || t == text::kEmptyTextToken) return py::new_str("");
      if (t == text::kNullToken) return py::none();
      if (is_quoted(t)) return unquote(t);
      return py::new_str(t);
    default:
      return parse_llm_value(t, 1);
  }
}

// A column name as the header token wrote it: "$0=" for the empty name,
// quoted when it holds a special byte.
Ref column_key(std::string_view token) {
  if (token == text::kEmptyTextToken) return py::new_str("");
  if (is_quoted(token)) return unquote(token);
  return py::new_str(token);
}

bool is_kind_letter(char c) { return c == 'b' || c == 'd' || c == 'f' || c == 'm' || c == 'n' || c == 's'; }

struct LlmColumn {
  Ref key;
  char letter;
};

}  // namespace

std::vector<std::string_view> split_llm_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '\n' && !quoted) {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

void split_top_level(std::string_view text, char separator, std::vector<std::string_view>& out) {
  bool quoted = false;
  int64_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          ++i;
        } else {
          quoted = false;
        }
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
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

void split_llm_row(std::string_view line, std::vector<std::string_view>& out) {
  size_t pos = 0;
  const size_t n = line.size();
  while (pos < n) {
    const char c = line[pos];
    size_t end = n;
    if (c == '"') {
      for (size_t i = pos + 1; i < n; ++i) {
        if (line[i] != '"') continue;
        if (i + 1 < n && line[i + 1] == '"') {
          ++i;
          continue;
        }
        end = i + 1;
        break;
      }
    } else if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      bool quoted = false;
      int64_t count = 0;
      for (size_t i = pos; i < n; ++i) {
        const char b = line[i];
        if (b == '"') {
          quoted = !quoted;
        } else if (!quoted) {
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
  // One library search per byte over the whole text: only texts holding one
  // of them need the quote-aware cuts.
  const bool quoted = text.find('"') != std::string_view::npos;
  const bool structured =
      quoted || text.find('{') != std::string_view::npos || text.find('[') != std::string_view::npos;
  const std::vector<std::string_view> lines = quoted ? split_llm_lines(text) : plain_lines(text);
  const std::string_view rest = lines[0].substr(2);
  std::vector<Ref> items;

  if (rest == "{}") {
    for (size_t l = 1; l < lines.size(); ++l)
      if (lines[l] == "{}") items.push_back(py::new_dict());
  } else if (rest.empty()) {
    for (size_t l = 1; l < lines.size(); ++l)
      if (!lines[l].empty()) items.push_back(parse_llm_value(lines[l], 1));
  } else {
    std::vector<std::string_view> tokens;
    if (holds_structure(rest)) {
      split_top_level(rest, ',', tokens);
    } else {
      plain_split(rest, ',', tokens);
    }
    std::vector<LlmColumn> columns;
    columns.reserve(tokens.size());
    for (std::string_view t : tokens) {
      if (t.size() >= 3 && t[t.size() - 2] == ':' && is_kind_letter(t.back())) {
        columns.push_back({column_key(t.substr(0, t.size() - 2)), t.back()});
      } else {
        columns.push_back({column_key(t), 'm'});
      }
    }
    std::vector<PyObject*> keys;
    for (const LlmColumn& c : columns) keys.push_back(c.key.get());
    const py::RecordTemplate record(keys);
    ExpansionBudget budget(text.size());
    items.reserve(lines.size() - 1);
    for (size_t l = 1; l < lines.size(); ++l) {
      const std::string_view line = lines[l];
      if (line.empty()) continue;
      if (!budget.charge(kRecordUnits + columns.size()))
        throw py::ValueError("LLM payload expands beyond " + std::to_string(budget.limit()) +
                             " items at line " + std::to_string(l + 1) + " (text of " +
                             std::to_string(text.size()) + " bytes)");
      Ref row = record.make();
      if (structured && holds_structure(line)) {
        tokens.clear();
        split_llm_row(line, tokens);
        for (size_t c = 0; c < columns.size(); ++c) {
          Ref value = convert_llm_token(c < tokens.size() ? tokens[c] : text::kNullToken, columns[c].letter);
          py::dict_set(row.get(), columns[c].key.get(), value.get());
        }
      } else {
        // Plain cuts at every ",", taken as the columns need them.
        size_t start = 0;
        for (size_t c = 0; c < columns.size(); ++c) {
          std::string_view token = text::kNullToken;
          if (start <= line.size()) {
            size_t end = start;
            while (end < line.size() && line[end] != ',') ++end;
            token = line.substr(start, end - start);
            start = end + 1;
          }
          Ref value = convert_llm_token(token, columns[c].letter);
          py::dict_set(row.get(), columns[c].key.get(), value.get());
        }
      }
      items.push_back(std::move(row));
    }
  }

  return py::list_of(std::move(items));
}

}  // namespace keldo::columnar
