/*
 * Validates UTF-8 strictly: decode_sequence reads one sequence, narrowing the second byte's range
 * to refuse overlong forms, surrogates and values above U+10FFFF. first_utf8_fault walks a text
 * with it, skipping ASCII runs, and reports the first bad sequence. append_replacing_surrogates
 * copies a text, writing U+FFFD for each ED A0..BF sequence.
 */
#include "text/utf8.hpp"

#include "text/byte_scan.hpp"

namespace keldo::text {

size_t decode_sequence(const unsigned char* p, size_t avail, char32_t& cp, size_t& fault) {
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
    // An E0 lead needs A0 or above, else the form is overlong; an ED lead stops at 9F, below the
    // surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    fault = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (k >= avail) {
      fault = 0;
      return 0;
    }
    // Only the second byte has a narrowed range; the others are plain
    // continuation bytes.
    if (p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xBF)) {
      // For E2 82 28, k is 2: the two bytes that could start a sequence.
      fault = k;
      return 0;
    }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  return len;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs, sixteen bytes a step.
    i += first_non_ascii(bytes.data() + i, n - i);
    if (i == n) break;
    char32_t cp;
    size_t fault;
    const size_t len = decode_sequence(p + i, n - i, cp, fault);
    if (len == 0) return Utf8Fault{i, fault};
    i += len;
  }
  return std::nullopt;
}

void append_replacing_surrogates(std::string& out, std::string_view bytes, size_t per_surrogate) {
  out.reserve(out.size() + bytes.size());
  size_t run = 0;
  // The bound keeps a whole three-byte sequence inside the text.
  for (size_t i = 0; i + 2 < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) == 0xED && static_cast<unsigned char>(bytes[i + 1]) >= 0xA0) {
      out.append(bytes.data() + run, i - run);
      for (size_t k = 0; k < per_surrogate; ++k) out.append("\xEF\xBF\xBD");
      i += 3;
      run = i;
    } else {
      ++i;
    }
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

}  // namespace keldo::text
