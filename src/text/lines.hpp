// Line splitting shared by the readers of text forms and of model output.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

namespace keldo::text {

// Lines end at LF; a CR before the LF goes with it, a final LF opens no
// line. Each line views `text`; a reader that looks at lines once takes them
// one by one, without a vector of them.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  bool next(std::string_view& line) {
    if (start_ >= text_.size()) return false;
    const void* lf = std::memchr(text_.data() + start_, '\n', text_.size() - start_);
    if (!lf) {
      line = text_.substr(start_);
      start_ = text_.size();
      return true;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - text_.data());
    size_t end = at;
    if (end > start_ && text_[end - 1] == '\r') --end;
    line = text_.substr(start_, end - start_);
    start_ = at + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t start_ = 0;
};

// The lines appended to `out`.
void split_lines(std::string_view text, std::vector<std::string_view>& out);

}  // namespace keldo::text
