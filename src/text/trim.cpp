/*
 * Strips White_Space characters from both ends of a UTF-8 text, decoding forward from the front
 * and backward from the end, and returns a subview of the input.
 */
#include "text/trim.hpp"

#include "text/unicode_tables.hpp"
#include "text/utf8.hpp"

namespace keldo::text {
namespace {

bool is_white_space(char32_t cp) {
  // The table is short and sorted; ASCII text leaves it within three steps.
  for (size_t k = 0; k < tables::kWhiteSpaceRangesCount; ++k) {
    const tables::CodePointRange& r = tables::kWhiteSpaceRanges[k];
    // Ranges ascend, so a code point below this range's start lies in no later range.
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

}  // namespace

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
    // Backing over up to three continuation bytes finds a lead; a stray continuation byte or a cut
    // sequence stops trimming there.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

}  // namespace keldo::text
