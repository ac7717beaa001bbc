// Small host helpers shared by the binding layer and the families' glue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/ref.hpp"
#include "text/utf8.hpp"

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
// surrogates. The view lives as long as the object. Inline: the writers ask
// it of every str they intern.
inline std::string_view utf8(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) [[unlikely]]
    throw PythonError{};
  return {s, static_cast<size_t>(n)};
}
// Whether the UTF-8 of a str is these bytes; a str without one (lone
// surrogates) is unequal, its error cleared.
bool utf8_equals(PyObject* str, std::string_view bytes) noexcept;
// Appends the UTF-8 of a str that holds lone surrogates, `per_surrogate`
// U+FFFD in place of each.
void append_utf8_replacing_surrogates(std::string& out, PyObject* str, size_t per_surrogate);

// Texts of up to this many bytes that are not all ASCII are decoded here:
// the host's decoder builds them through a writer that widens as it goes and
// then shrinks the result, which for a short text costs more than the text
// itself, while a str made from its code points has its final size at once.
inline constexpr size_t kShortText = 96;
// Beyond this many bytes, only where at least half the bytes are not ASCII.
inline constexpr size_t kDenseText = 32;

// A str of such a text, made from its code points where the platform's wide
// characters are 32 bits; bytes that are not valid UTF-8 are left to the
// host's decoder, so that its error is the one raised.
PyObject* short_text_str(std::string_view s) noexcept;

// A str of strict UTF-8 bytes; else null with the host's UnicodeDecodeError
// set, the same as its own decoder raises. Inline: ASCII texts, the most
// common, go straight to the host after one short test.
inline PyObject* str_or_null(std::string_view s) noexcept {
  const size_t n = s.size();
  if (n - 1 < kShortText && !text::is_ascii(s.data(), n)) return short_text_str(s);
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(n), nullptr);
}

// New host objects from native values.
inline Ref new_str(std::string_view s) { return check(str_or_null(s)); }
Ref new_bytes(std::string_view s);
Ref new_int(int64_t v);
Ref new_uint(uint64_t v);
Ref new_float(double v);
Ref new_bool(bool v);
Ref new_list(Py_ssize_t n);
Ref new_dict();
Ref none();

// An interned str kept for the life of the process, for keys and names made
// once: the reference is never given back.
PyObject* interned(std::string_view s);

// dict[key] through the plain dict lookup (a subclass's __getitem__ is not
// called): a new reference, empty when the key is absent. A lookup that
// raises (a key's __eq__) is passed on. Inline, as the readings below: the
// record readers call them for every record.
inline Ref lookup(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && PyErr_Occurred()) throw PythonError{};
  return Ref::borrow(v);
}

// The same, with a raising lookup treated as an absent key.
inline Ref lookup_or_absent(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  // An absent key sets no error: only a raising lookup has one to clear.
  if (!v && PyErr_Occurred()) PyErr_Clear();
  return Ref::borrow(v);
}

// The UTF-8 text of a str (or str subclass) value; nothing for a missing
// value, any other object and a str without a UTF-8 form. Views the value's
// own buffer, so it lives as long as the value.
inline std::optional<std::string_view> text_value(PyObject* value) {
  if (!value || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value, &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(s, static_cast<size_t>(n));
}

// The host's integer conversion (int, bool, __index__) into signed 64 bits;
// nothing for a missing value, a value it refuses or one out of range. The
// conversion's error is cleared.
inline std::optional<int64_t> integer_value(PyObject* value) {
  if (!value || value == Py_None) return std::nullopt;
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// The host exception being raised, taken from the interpreter (which then
// has none) and normalized, so that value is an instance of type.
struct FetchedError {
  Ref type;
  Ref value;
  Ref trace;
};
FetchedError fetch_error();

// Appends to a list; the list takes its own reference.
void list_append(PyObject* list, PyObject* item);
// A new list holding a list's items, each taken under a strong reference
// before anything is allocated: a collection run by an allocation can call a
// finalizer that empties the list, and the copy then ends where the list does.
Ref list_copy(PyObject* list);
// A new list holding the items (a vector of Ref, whatever its allocator),
// which hand their references over to it.
template <class Items>
Ref list_of(Items&& items) {
  Ref list = new_list(static_cast<Py_ssize_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  items.clear();
  return list;
}
// Fills slot i of a new list, which takes over the reference.
inline void list_set(PyObject* list, Py_ssize_t i, Ref item) { PyList_SetItem(list, i, item.release()); }
// Sets d[key] = value without stealing.
void dict_set(PyObject* d, const char* key, PyObject* value);
// Inline: the record readers call it for every cell.
inline void dict_set(PyObject* d, PyObject* key, PyObject* value) {
  check_status(PyDict_SetItem(d, key, value));
}

}  // namespace keldo::py
