/*
 * Renders an AgentError as its kind's prefix followed by its message; display reserves room for
 * any prefix plus the message, then appends through append_display.
 */
#include "agent/error.hpp"

namespace keldo::agent {
namespace {

std::string_view prefix(AgentError::Kind kind) {
  switch (kind) {
    case AgentError::Kind::Parse:
      return "parse error: ";
    case AgentError::Kind::FieldDecode:
      return "field decode error: ";
    case AgentError::Kind::Validation:
      return "validation error: ";
  }
  // Reached only for a value outside the three enumerators, which falls back to the parse prefix.
  return "parse error: ";
}

}  // namespace

void AgentError::append_display(std::string& out) const {
  out.append(prefix(kind));
  out.append(message);
}

std::string AgentError::display() const {
  std::string out;
  out.reserve(24 + message.size());
  append_display(out);
  return out;
}

}  // namespace keldo::agent
