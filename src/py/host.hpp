// Small host helpers shared by the binding layer and the families' glue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "py/ref.hpp"

namespace keldo::py {

// Host strings made once per process for attribute lookups.
struct Names {
  PyObject* all;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* bool_;
};
const Names& names();

// `__qualname__` of a type, or "<failed to extract type name>".
std::string type_qualname(PyObject* type);

// "'{type}' object cannot be converted to '{expected}'" for obj's type.
std::string downcast_text(PyObject* obj, std::string_view expected);
[[noreturn]] void throw_downcast(PyObject* obj, std::string_view expected);

// "{qualname}: {text}" of an exception object.
std::string exception_display(PyObject* exc);

// Sets the host exception for the failure being handled in a catch block.
// Call only from inside a catch handler.
void set_exception_from_current() noexcept;

// The internal-failure exception class (derived directly from BaseException).
PyObject* internal_failure_type() noexcept;

// UTF-8 view of a str; throws PythonError (UnicodeEncodeError) for lone
// surrogates. The view lives as long as the object.
std::string_view utf8(PyObject* str);

// New host objects from native values.
Ref new_str(std::string_view s);
Ref new_bytes(std::string_view s);
Ref new_int(int64_t v);
Ref new_uint(uint64_t v);
Ref new_float(double v);
Ref new_bool(bool v);
Ref new_list(Py_ssize_t n);
Ref new_dict();
Ref none();

// Appends to a list; the list takes its own reference.
void list_append(PyObject* list, PyObject* item);
// Sets d[key] = value without stealing.
void dict_set(PyObject* d, const char* key, PyObject* value);
void dict_set(PyObject* d, PyObject* key, PyObject* value);

}  // namespace keldo::py
