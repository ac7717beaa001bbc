/*
 * Counts tokens with the header's automaton, choosing the template instance from a runtime rule,
 * and adds a surcharge per line feed beyond the third.
 */
#include "agent/token_count.hpp"

#include <bit>
#include <cstring>

namespace keldo::agent {
namespace {

uint64_t count_line_feeds(std::string_view text) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0AULL;
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Bytes that equal a line feed become zero in x, so counting zero bytes counts line feeds
    // eight at a time. The tail loop handles the last n % 8 bytes.
    const uint64_t x = w ^ kLineFeeds;
    // High bit of each byte set exactly when that byte of x is not zero.
    const uint64_t nonzero = ((x & kLow7) + kLow7) | x;
    count += static_cast<uint64_t>(std::popcount(~nonzero & ~kLow7));
  }
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace

uint64_t count_tokens_exact(std::string_view text, NonAsciiRule rule) {
  return rule == NonAsciiRule::Letter ? count_tokens_exact<NonAsciiRule::Letter>(text)
                                      : count_tokens_exact<NonAsciiRule::OwnPiece>(text);
}

uint64_t count_tokens_with_overhead(std::string_view text, uint64_t per_record_overhead, NonAsciiRule rule) {
  const uint64_t line_feeds = count_line_feeds(text);
  // The first three line feeds are free. With 5 line feeds and an overhead of 2, 2 * 2 = 4 tokens
  // are added.
  const uint64_t surcharged = line_feeds > 3 ? line_feeds - 3 : 0;
  return count_tokens_exact(text, rule) + per_record_overhead * surcharged;
}

}  // namespace keldo::agent
