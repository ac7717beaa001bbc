// Validation of payload text on the dict-level side: the text is read into
// record dicts and the protocol's rules run over their values. The finding
// comes back as a plain message or as an instance of the host's
// ValidationError class.
#pragma once

#include <optional>
#include <string_view>

#include "agent/validate.hpp"
#include "py/ref.hpp"

namespace keldo::flat {

// The first problem of the records of a payload text, or none. A text the
// reader refuses is an issue whose message is the reader's exception display
// and whose only other value is the hint to check the payload's structure.
std::optional<agent::ValidationIssue> validate_payload_text(std::string_view text);

// (valid, detail): (True, "") or (False, message) in plain mode; (True, None)
// or (False, ValidationError(message, row, field, expected, got, hint)) in
// structured mode, the class looked up in keldo.core._agent at each call
// that has a finding. Errors of the import, the lookup and the constructor
// are passed on.
py::Ref validation_result(const std::optional<agent::ValidationIssue>& issue, bool structured);

}  // namespace keldo::flat
