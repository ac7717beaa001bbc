// Unicode-aware trimming.
#pragma once

#include <string_view>

namespace keldo::text {

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim(std::string_view utf8);

}  // namespace keldo::text
