#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "text/unicode_tables.hpp"

namespace keldo::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// Returns the sequence length, or 0 when the bytes at p do not start one.
size_t decode_sequence(const unsigned char* p, size_t avail, char32_t& cp) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    cp = (cp << 6) | (p[1] & 0x3F);
    for (size_t k = 2; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    return len;
}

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
        const tables::CodePointRange* it =
            std::lower_bound(begin, end, cp, [](const tables::CodePointRange& r, char32_t c) {
                return r.last < c;
            });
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
    return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) |
            has_zero(w ^ (kOnes * '\\')) | has_zero(w ^ (kOnes * 0x7F))) != 0;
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

// Digits are copied and zeros filled in whole fixed-size blocks, which
// compile to a few wide moves; every buffer keeps a block of slack past the
// longest text it holds, and the bytes beyond the count are never appended.
constexpr size_t kBlock = 32;
constexpr size_t kDigitsBuffer = 64;

// Shortest round-trip digits of a finite double: value = d.ddd * 10^exponent.
// The digits point into the caller's buffer.
struct ShortestDigits {
    const char* digits;
    int count;
    int exponent;
    bool negative;
};

ShortestDigits shortest_digits(double v, char (&buf)[kDigitsBuffer]) {
    char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    ShortestDigits d;
    char* p = buf;
    d.negative = *p == '-';
    if (d.negative) ++p;
    // "d.ddd": moving the first digit onto the point makes the digits contiguous.
    if (p[1] == '.') {
        p[1] = p[0];
        ++p;
    }
    // The exponent has two digits, or three from 1e100 and below 1e-99.
    const bool three_digits = end[-4] == '+' || end[-4] == '-';
    const char* e = end - (three_digits ? 5 : 4);
    d.digits = p;
    d.count = static_cast<int>(e - p);
    const bool negative_exponent = e[1] == '-';
    int x = (end[-2] - '0') * 10 + (end[-1] - '0');
    if (three_digits) x += (end[-3] - '0') * 100;
    d.exponent = negative_exponent ? -x : x;
    return d;
}

char* copy_digits(char* w, const char* digits, int count) {
    std::memcpy(w, digits, kBlock);
    return w + count;
}

char* fill_zeros(char* w, int count) {
    for (int k = 0; k < count; k += static_cast<int>(kBlock)) std::memset(w + k, '0', kBlock);
    return w + count;
}

char* write_positional(char* w, const ShortestDigits& d, bool point_zero) {
    if (d.exponent >= 0) {
        const int integer_digits = d.exponent + 1;
        if (d.count <= integer_digits) {
            w = copy_digits(w, d.digits, d.count);
            w = fill_zeros(w, integer_digits - d.count);
            if (point_zero) {
                *w++ = '.';
                *w++ = '0';
            }
        } else {
            w = copy_digits(w, d.digits, integer_digits);
            *w++ = '.';
            w = copy_digits(w, d.digits + integer_digits, d.count - integer_digits);
        }
    } else {
        *w++ = '0';
        *w++ = '.';
        w = fill_zeros(w, -d.exponent - 1);
        w = copy_digits(w, d.digits, d.count);
    }
    return w;
}

bool append_non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("nan");
    } else if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
    } else {
        return false;
    }
    return true;
}

std::optional<uint64_t> parse_digits(std::string_view s, size_t i, uint64_t limit) {
    if (i >= s.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const unsigned d = static_cast<unsigned char>(s[i]) - static_cast<unsigned>('0');
        if (d > 9) return std::nullopt;
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Whether a decimal text whose double is out of range is too large (rather
// than too small): its leading digit stands above the units place.
bool overflows(std::string_view mantissa, std::string_view exponent) {
    int64_t place = 0;  // power of ten of the first significant digit
    const size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    const size_t lead = whole.find_first_not_of('0');
    if (lead != std::string_view::npos) {
        place = static_cast<int64_t>(whole.size() - lead) - 1;
    } else {
        const size_t first = fraction.find_first_not_of('0');
        place = -static_cast<int64_t>(first == std::string_view::npos ? 0 : first) - 1;
    }
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    int64_t e = 0;
    for (const char c : exponent) {
        if (e < (int64_t{1} << 40)) e = e * 10 + (c - '0');
    }
    return (negative ? place - e : place + e) > 0;
}

// Values with few decimals (prices, rounded measures) are most of the floats
// that records carry. For 1e-4 <= |v| < 2^40 the shortest digits are those of
// m / 10^k for the smallest k at which the nearest integer m to |v| * 10^k
// reads back as |v|: the values that read back lie within far less than one
// unit of m, so m is the only candidate at that k. False when no k <= 6 works.
bool append_short_decimal(std::string& out, double v) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    const double a = std::fabs(v);
    if (!(a >= 1e-4 && a < 1099511627776.0)) return false;
    // A value that k <= 6 decimals give back lies this close to a multiple of
    // 1e-6 too: one test turns away full-precision values.
    const double micro = a * 1e6;
    if (micro < 1099511627776.0 &&
        std::fabs(micro - ((micro + 4503599627370496.0) - 4503599627370496.0)) > 0x1p-10)
        return false;
    for (int k = 0; k <= 6; ++k) {
        const double scaled = a * kPow10[k];
        if (scaled >= 1099511627776.0) return false;
        // Adding and taking away 2^52 rounds to the nearest integer.
        const double m = (scaled + 4503599627370496.0) - 4503599627370496.0;
        // Only an integer this close to |v| * 10^k can read back as |v|.
        if (std::fabs(scaled - m) > 0x1p-10 || m / kPow10[k] != a) continue;
        char buf[40];
        char* w = buf;
        if (std::signbit(v)) *w++ = '-';
        const auto units = static_cast<uint64_t>(m);
        const auto scale = static_cast<uint64_t>(kPow10[k]);
        w = std::to_chars(w, buf + sizeof buf, units / scale).ptr;
        *w++ = '.';
        if (k == 0) {
            *w++ = '0';
        } else {
            uint64_t fraction = units % scale;
            for (int i = k - 1; i >= 0; --i) {
                w[i] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            w += k;
        }
        out.append(buf, static_cast<size_t>(w - buf));
        return true;
    }
    return false;
}

}  // namespace

void append_float(std::string& out, double v) {
    if (append_non_finite(out, v)) return;
    if (append_short_decimal(out, v)) return;
    char digits[kDigitsBuffer];
    const ShortestDigits d = shortest_digits(v, digits);
    char buf[64];
    char* w = buf;
    if (d.negative) *w++ = '-';
    if (d.exponent >= -4 && d.exponent < 16) {
        w = write_positional(w, d, true);
    } else {
        *w++ = d.digits[0];
        if (d.count > 1) {
            *w++ = '.';
            w = copy_digits(w, d.digits + 1, d.count - 1);
        }
        *w++ = 'e';
        w = std::to_chars(w, buf + sizeof buf, d.exponent).ptr;
    }
    out.append(buf, static_cast<size_t>(w - buf));
}

std::string float_text(double v) {
    std::string out;
    append_float(out, v);
    return out;
}

void append_float_plain(std::string& out, double v) {
    if (append_non_finite(out, v)) return;
    char digits[kDigitsBuffer];
    const ShortestDigits d = shortest_digits(v, digits);
    // Room for a sign, "0.", up to 323 zeros and 17 digits, and the slack.
    char buf[352 + kBlock];
    char* w = buf;
    if (d.negative) *w++ = '-';
    w = write_positional(w, d, false);
    out.append(buf, static_cast<size_t>(w - buf));
}

void append_i64(std::string& out, int64_t v) {
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
}

void append_u64(std::string& out, uint64_t v) {
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
}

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

bool is_white_space(char32_t cp) {
    // The table is short and sorted; ASCII text leaves it within three steps.
    for (size_t k = 0; k < tables::kWhiteSpaceRangesCount; ++k) {
        const tables::CodePointRange& r = tables::kWhiteSpaceRanges[k];
        if (cp < r.first) return false;
        if (cp <= r.last) return true;
    }
    return false;
}

std::string_view trim(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t begin = 0;
    size_t end = utf8.size();
    while (begin < end) {
        char32_t cp;
        const size_t len = decode_sequence(bytes + begin, end - begin, cp);
        if (len == 0 || !is_white_space(cp)) break;
        begin += len;
    }
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (bytes[start] & 0xC0) == 0x80) --start;
        char32_t cp;
        const size_t len = decode_sequence(bytes + start, end - start, cp);
        if (len != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::optional<int64_t> parse_i64(std::string_view s) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const bool negative = !s.empty() && s[0] == '-';
    const size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    const std::optional<uint64_t> magnitude = parse_digits(s, start, negative ? kMax + 1 : kMax);
    if (!magnitude) return std::nullopt;
    // Conversion of an unsigned value is modular, which gives INT64_MIN for 2^63.
    return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    const size_t start = (!s.empty() && s[0] == '+') ? 1 : 0;
    return parse_digits(s, start, std::numeric_limits<uint64_t>::max());
}

std::optional<double> parse_float(std::string_view s) {
    static constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                        1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i < s.size() && !is_digit(s[i]) && s[i] != '.') {
        const std::string_view word = s.substr(i);
        if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
            const double inf = std::numeric_limits<double>::infinity();
            return negative ? -inf : inf;
        }
        if (equals_ignoring_case(word, "nan")) {
            return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
        }
        return std::nullopt;
    }
    size_t j = i;
    size_t digits = 0;
    size_t fraction = 0;
    uint64_t units = 0;
    while (j < s.size() && is_digit(s[j])) {
        units = units * 10 + static_cast<uint64_t>(s[j] - '0');
        ++j, ++digits;
    }
    if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && is_digit(s[j])) {
            units = units * 10 + static_cast<uint64_t>(s[j] - '0');
            ++j, ++digits, ++fraction;
        }
    }
    if (digits == 0) return std::nullopt;
    const size_t mantissa_end = j;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        size_t exponent_digits = 0;
        while (j < s.size() && is_digit(s[j])) ++j, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (j != s.size()) return std::nullopt;
    double v = 0;
    // Digits that make an exact double, without exponent: one correctly
    // rounded division gives the value.
    if (mantissa_end == s.size() && digits <= 16 && units <= (uint64_t{1} << 53)) {
        v = static_cast<double>(units) / kPow10[fraction];
        return negative ? -v : v;
    }
    const auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        const std::string_view mantissa = s.substr(i, mantissa_end - i);
        const std::string_view exponent =
            mantissa_end < s.size() ? s.substr(mantissa_end + 1) : std::string_view();
        v = overflows(mantissa, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

char32_t decode_utf8(std::string_view s, size_t& i) {
    // Past the end there is nothing to read; i stays where it is.
    if (i >= s.size()) return kReplacement;
    char32_t cp;
    const size_t len =
        decode_sequence(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, cp);
    if (len == 0) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    char buf[4];
    size_t len;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        len = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        len = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        len = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        len = 4;
    }
    out.append(buf, len);
}

}  // namespace keldo::text
