/*
 * Converts host objects into the C++ values that binding parameters receive, with one overload per
 * kind tag. Each overload rejects a wrong type with a downcast error naming the kind's expected
 * text. Beside these sit a lenient bool test and the writers that put a parameter's default into
 * its text signature.
 */
#include "py/convert.hpp"

#include <charconv>

namespace keldo::py {

namespace {

// Returns the attribute as UTF-8, or an empty string when it is missing, not a str or not
// encodable. Any error is cleared, so callers read that case as no match.
std::string attr_text(PyObject* obj, PyObject* name) {
  Ref v(PyObject_GetAttr(obj, name));
  if (v && PyUnicode_Check(v.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
    if (s) return std::string(s, static_cast<size_t>(n));
  }
  PyErr_Clear();
  return {};
}

}  // namespace

void convert(Str, PyObject* v, std::string_view& out) {
  if (!PyUnicode_Check(v)) throw_downcast(v, Str::expected);
  out = utf8(v);
}

void convert(List, PyObject* v, PyObject*& out) {
  if (!PyList_Check(v)) throw_downcast(v, List::expected);
  out = v;
}

void convert(Dict, PyObject* v, PyObject*& out) {
  if (!PyDict_Check(v)) throw_downcast(v, Dict::expected);
  out = v;
}

// The view points into the bytes object's buffer, so it is valid only while that object is alive.
void convert(Bytes, PyObject* v, std::string_view& out) {
  if (!PyBytes_Check(v)) throw_downcast(v, Bytes::expected);
  char* s = nullptr;
  Py_ssize_t n = 0;
  check_status(PyBytes_AsStringAndSize(v, &s, &n));
  out = {s, static_cast<size_t>(n)};
}

void convert(U64, PyObject* v, uint64_t& out) {
  // PyNumber_Index accepts any object with __index__, such as a bool, but not a float. A negative
  // or too-large value raises OverflowError from the host.
  Ref index = check(PyNumber_Index(v));
  unsigned long long x = PyLong_AsUnsignedLongLong(index.get());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  out = x;
}

void convert(I64, PyObject* v, int64_t& out) {
  long long x = PyLong_AsLongLong(v);
  // -1 is also a valid result, so only a pending error marks a failure.
  if (x == -1 && PyErr_Occurred()) throw PythonError{};
  out = x;
}

void convert(U32, PyObject* v, uint32_t& out) {
  int64_t x = 0;
  convert(I64{}, v, x);
  // Example: -1 and 4294967296 both raise OverflowError, while 4294967295 passes.
  if (x < 0 || x > 4294967295LL) throw OverflowError("out of range integral type conversion attempted");
  out = static_cast<uint32_t>(x);
}

void convert(F64, PyObject* v, double& out) {
  double x = PyFloat_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) throw PythonError{};
  out = x;
}

bool is_numpy_bool(PyObject* v) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
  std::string module = attr_text(type, names().module);
  if (module != "numpy") return false;
  std::string name = attr_text(type, names().name);
  // numpy 1 names its boolean scalar type bool_, numpy 2 names it bool.
  return name == "bool_" || name == "bool";
}

bool as_bool(PyObject* v) {
  if (v == Py_True) return true;
  if (v == Py_False) return false;
  if (!is_numpy_bool(v)) throw_downcast(v, Bool::expected);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
  // Calls the type's own bool method directly, and its result must be exactly True or False.
  Ref method(PyObject_GetAttr(type, names().bool_));
  if (!method) {
    PyErr_Clear();
    throw TypeError("object of type '" + type_qualname(type) + "' does not define a '__bool__' conversion");
  }
  Ref result = check(PyObject_CallFunctionObjArgs(method.get(), v, nullptr));
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  throw_downcast(result.get(), Bool::expected);
}

// Works like as_bool, except that a non-bool, or a numpy bool whose conversion fails, gives no
// value instead of raising.
std::optional<bool> bool_value(PyObject* v) {
  if (v == Py_True) return true;
  if (v == Py_False) return false;
  if (!is_numpy_bool(v)) return std::nullopt;
  try {
    return as_bool(v);
  } catch (const Error&) {
  } catch (const PythonError&) {
  }
  PyErr_Clear();
  return std::nullopt;
}

void convert(Bool, PyObject* v, bool& out) { out = as_bool(v); }

void convert(StrSeq, PyObject* v, std::vector<std::string>& out) {
  // A str is itself a sequence of one-character strs, so without this check abc would become three
  // texts.
  if (PyUnicode_Check(v)) throw TypeError("a str cannot be taken as a list of texts");
  if (!PySequence_Check(v)) throw_downcast(v, StrSeq::expected);
  Ref it = check(PyObject_GetIter(v));
  out.clear();
  while (Ref item{PyIter_Next(it.get())}) {
    if (!PyUnicode_Check(item.get())) throw_downcast(item.get(), Str::expected);
    out.emplace_back(utf8(item.get()));
  }
  // PyIter_Next returns null both at the end and on error, and only a pending error tells the two
  // apart.
  if (PyErr_Occurred()) throw PythonError{};
}

// Writes the default's text between double quotes, with no escaping.
void append_default(std::string& out, std::string_view v) {
  out += '"';
  out += v;
  out += '"';
}

template <class T>
static void append_number(std::string& out, T v) {
  // 32 bytes hold any 64-bit integer and the shortest round-trip form that std::to_chars gives for
  // a double.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_default(std::string& out, uint64_t v) { append_number(out, v); }
void append_default(std::string& out, int64_t v) { append_number(out, v); }
void append_default(std::string& out, uint32_t v) { append_number(out, v); }
void append_default(std::string& out, double v) { append_number(out, v); }
void append_default(std::string& out, bool v) { out += v ? "True" : "False"; }

}  // namespace keldo::py
