// Line splitting shared by the readers of text forms and of model output.
#pragma once

#include <string_view>
#include <vector>

namespace keldo::text {

// Lines end at LF; a CR before the LF goes with it, a final LF opens no
// line. The lines are appended to `out` and view `text`.
void split_lines(std::string_view text, std::vector<std::string_view>& out);

}  // namespace keldo::text
