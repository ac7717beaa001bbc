// The str a text writer returns, made from its UTF-8 output.
#pragma once

#include <string_view>

#include "py/ref.hpp"

namespace keldo::py {

// The same str as new_str(utf8), the same failure for text that is not
// UTF-8. Mostly non-ASCII text is widened here first: the host's UTF-8
// decoder takes one step per character and regrows its buffer at every wider
// character, while its constructors from Latin-1 and wide characters size the
// result once and copy. The widened copy is made only where it is no larger
// than the buffers the decoder would make.
Ref new_text_result(std::string_view utf8);

}  // namespace keldo::py
