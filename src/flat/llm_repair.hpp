// An agent payload dug out of language-model output on the dict-level side:
// the output is cleaned and sorted as the protocol core does it, accepted
// when the dict-level validator passes it, else repaired by re-writing the
// rows that read on their own.
#pragma once

#include <optional>
#include <string_view>

#include "py/ref.hpp"

namespace keldo::flat {

// The accepted, repaired or error payload text (a str). In strict mode a
// failure raises ValueError with its text instead of the error payload.
py::Ref parse_llm_output(std::string_view raw_text, std::optional<std::string_view> thread_id, bool strict);

}  // namespace keldo::flat
