#include "text/lines.hpp"

namespace keldo::text {

void split_lines(std::string_view text, std::vector<std::string_view>& out) {
  LineCursor lines(text);
  std::string_view line;
  while (lines.next(line)) out.push_back(line);
}

}  // namespace keldo::text
