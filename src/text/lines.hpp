// Line splitting shared by the readers of text forms and of model output.
#pragma once

#include <string_view>
#include <vector>

namespace keldo::text {

// Lines end at LF; a CR before the LF goes with it, a final LF opens no
// line. Each line views `text`; a reader that looks at lines once takes them
// one by one, without a vector of them.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  // The next line, false past the last.
  bool next(std::string_view& line);

 private:
  std::string_view text_;
  size_t start_ = 0;
};

// The lines appended to `out`.
void split_lines(std::string_view text, std::vector<std::string_view>& out);

}  // namespace keldo::text
