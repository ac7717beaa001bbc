#include "text/quoted.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "text/unicode_tables.hpp"
#include "text/utf8.hpp"

namespace keldo::text {
namespace {

// For each ASCII byte: 0 when written unchanged, 'u' for the \u{...} form,
// otherwise the letter that follows the backslash.
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t[0x7F] = 'u';
  t[0x00] = '0';
  t['\t'] = 't';
  t['\r'] = 'r';
  t['\n'] = 'n';
  t['\\'] = '\\';
  t['"'] = '"';
  return t;
}();

// Membership in the escape table. Text tends to stay within one script, so
// the gap between escape ranges that held the previous character is kept and
// tried before searching again.
class EscapeLookup {
 public:
  bool escaped(char32_t cp) {
    if (cp >= gap_first_ && cp <= gap_last_) return false;
    const tables::CodePointRange* begin = tables::kEscapeRanges;
    const tables::CodePointRange* end = begin + tables::kEscapeRangesCount;
    const tables::CodePointRange* it = std::lower_bound(
        begin, end, cp, [](const tables::CodePointRange& r, char32_t c) { return r.last < c; });
    if (it != end && it->first <= cp) return true;
    gap_first_ = it == begin ? 0 : (it - 1)->last + 1;
    gap_last_ = it == end ? 0x10FFFF : it->first - 1;
    return false;
  }

 private:
  char32_t gap_first_ = 1;
  char32_t gap_last_ = 0;
};

// True when one of the eight bytes is not plain printable ASCII: a control
// character, DEL, a double quote, a backslash or a byte of a longer sequence.
bool word_needs_attention(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
          has_zero(w ^ (kOnes * 0x7F))) != 0;
}

// Index of the first byte at or after i that is not plain printable ASCII.
size_t skip_plain_ascii(const unsigned char* bytes, size_t i, size_t n) {
  while (n - i >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (word_needs_attention(word)) break;
    i += 8;
  }
  while (i < n && bytes[i] < 0x80 && kAsciiEscape[bytes[i]] == 0) ++i;
  return i;
}

void append_code_escape(std::string& out, char32_t cp) {
  char buf[16] = {'\\', 'u', '{'};
  char* w = std::to_chars(buf + 3, buf + sizeof buf, static_cast<uint32_t>(cp), 16).ptr;
  *w++ = '}';
  out.append(buf, static_cast<size_t>(w - buf));
}

}  // namespace

void append_quoted(std::string& out, std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  EscapeLookup lookup;
  out.push_back('"');
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    i = skip_plain_ascii(bytes, i, n);
    if (i >= n) break;
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out.append(utf8.data() + run, i - run);
      const char e = kAsciiEscape[c];
      if (e == 'u') {
        append_code_escape(out, c);
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      run = ++i;
      continue;
    }
    char32_t cp;
    const size_t len = decode_sequence(bytes + i, n - i, cp);
    // An invalid byte is shown as an escaped U+FFFD, one per byte, so the
    // result stays valid UTF-8 and differs from a real U+FFFD (kept as is).
    if (len == 0 || lookup.escaped(cp)) {
      out.append(utf8.data() + run, i - run);
      append_code_escape(out, len == 0 ? kReplacement : cp);
      i += len == 0 ? 1 : len;
      run = i;
    } else {
      i += len;
    }
  }
  out.append(utf8.data() + run, n - run);
  out.push_back('"');
}

std::string quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

}  // namespace keldo::text
