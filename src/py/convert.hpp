// Parameter kinds: each converts one host argument into the value its body
// receives, failing with the host exception set (PythonError) or a typed Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/host.hpp"

namespace keldo::py {

struct Str {
  using type = std::string_view;
  using default_type = std::string_view;
  static constexpr std::string_view expected = "str";
};
struct List {
  using type = PyObject*;
  using default_type = std::nullptr_t;
  static constexpr std::string_view expected = "list";
};
struct Dict {
  using type = PyObject*;
  using default_type = std::nullptr_t;
  static constexpr std::string_view expected = "dict";
};
struct Bytes {
  using type = std::string_view;
  using default_type = std::nullptr_t;
  static constexpr std::string_view expected = "bytes";
};
struct U64 {
  using type = uint64_t;
  using default_type = uint64_t;
};
struct I64 {
  using type = int64_t;
  using default_type = int64_t;
};
struct U32 {
  using type = uint32_t;
  using default_type = uint32_t;
};
struct F64 {
  using type = double;
  using default_type = double;
};
struct Bool {
  using type = bool;
  using default_type = bool;
  static constexpr std::string_view expected = "bool";
};
struct StrSeq {
  using type = std::vector<std::string>;
  using default_type = std::nullptr_t;
  static constexpr std::string_view expected = "Sequence";
};
struct Any {
  using type = PyObject*;
  using default_type = std::nullptr_t;
};

void convert(Str, PyObject* v, std::string_view& out);
void convert(List, PyObject* v, PyObject*& out);
void convert(Dict, PyObject* v, PyObject*& out);
void convert(Bytes, PyObject* v, std::string_view& out);
void convert(U64, PyObject* v, uint64_t& out);
void convert(I64, PyObject* v, int64_t& out);
void convert(U32, PyObject* v, uint32_t& out);
void convert(F64, PyObject* v, double& out);
void convert(Bool, PyObject* v, bool& out);
void convert(StrSeq, PyObject* v, std::vector<std::string>& out);
inline void convert(Any, PyObject* v, PyObject*& out) { out = v; }

// The bool kind on its own, for bodies that apply the same rule to values
// found inside containers. Throws like a parameter conversion.
bool as_bool(PyObject* v);
// True when v's type is the numpy boolean scalar type (numpy 1 and 2 names).
bool is_numpy_bool(PyObject* v);
// as_bool for a value whose other kinds are tried next: nothing for an
// object that is neither True, False nor a numpy boolean, or whose numpy
// conversion fails (its error cleared).
std::optional<bool> bool_value(PyObject* v);

// Text of a default in a text signature.
void append_default(std::string& out, std::string_view v);  // "..." in double quotes
void append_default(std::string& out, uint64_t v);
void append_default(std::string& out, int64_t v);
void append_default(std::string& out, uint32_t v);
void append_default(std::string& out, double v);
void append_default(std::string& out, bool v);

}  // namespace keldo::py
