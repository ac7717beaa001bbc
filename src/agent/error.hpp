// Error values of the agent protocol codec and the result type that carries
// them. Nothing here throws: callers decide how a failure reaches the host.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace keldo::agent {

struct AgentError {
  enum class Kind { Parse, FieldDecode, Validation };

  Kind kind;
  std::string message;

  static AgentError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static AgentError field_decode(std::string m) { return {Kind::FieldDecode, std::move(m)}; }
  static AgentError validation(std::string m) { return {Kind::Validation, std::move(m)}; }

  // "parse error: ...", "field decode error: ..." or "validation error: ...".
  std::string display() const;
  void append_display(std::string& out) const;
};

// A header value that the payload writer refuses to write; the host sees it
// as a ValueError carrying `message`.
struct HeaderError {
  std::string message;
};

template <class T, class E = AgentError>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace keldo::agent
