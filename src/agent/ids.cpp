/*
 * Builds an id from the prefix and the counter's decimal digits, zero-padded on the left up to the
 * width.
 */
#include "agent/ids.hpp"

#include "text/decimal.hpp"

namespace keldo::agent {

std::string numbered_id(std::string_view prefix, uint64_t counter, size_t width) {
  std::string digits;
  text::append_u64(digits, counter);
  std::string id(prefix);
  if (digits.size() < width) id.append(width - digits.size(), '0');
  id.append(digits);
  return id;
}

}  // namespace keldo::agent
