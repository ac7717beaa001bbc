#include "text/lines.hpp"

#include <cstring>

namespace keldo::text {

void split_lines(std::string_view text, std::vector<std::string_view>& out) {
  size_t start = 0;
  while (start < text.size()) {
    const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
    if (!lf) {
      out.push_back(text.substr(start));
      return;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - text.data());
    size_t end = at;
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = at + 1;
  }
}

}  // namespace keldo::text
