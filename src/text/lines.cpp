/*
 * Walks a text one line at a time: memchr finds each LF, a CR just before it is dropped, and
 * split_lines collects every line into a vector.
 */
#include "text/lines.hpp"

#include <cstring>

namespace keldo::text {

bool LineCursor::next(std::string_view& line) {
  // After a final LF, start_ equals the size, so no empty last line follows; an empty text gives
  // no lines.
  if (start_ >= text_.size()) return false;
  const void* lf = std::memchr(text_.data() + start_, '\n', text_.size() - start_);
  if (!lf) {
    line = text_.substr(start_);
    start_ = text_.size();
    return true;
  }
  const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - text_.data());
  size_t end = at;
  // For "\r\n" alone, end drops from 1 to 0, giving an empty line.
  if (end > start_ && text_[end - 1] == '\r') --end;
  line = text_.substr(start_, end - start_);
  start_ = at + 1;
  return true;
}

void split_lines(std::string_view text, std::vector<std::string_view>& out) {
  LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) out.push_back(line);
}

}  // namespace keldo::text
