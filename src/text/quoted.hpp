// The quoted form used in messages: escapes for control, invisible and
// invalid characters, so a text shown to the user is unambiguous.
#pragma once

#include <string>
#include <string_view>

namespace keldo::text {

// Quoted form of a UTF-8 text, surrounding double quotes included.
void append_quoted(std::string& out, std::string_view utf8);
std::string quoted(std::string_view utf8);

}  // namespace keldo::text
