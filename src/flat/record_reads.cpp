/*
 * Supplies the key objects and the lenient value readers used by the agent algorithms.
 * algorithm_keys builds every key once, on its first call, as an interned host string, and the
 * lookups below take those keys. Each conversion turns a refused value into nothing and clears the
 * host error it raised, so callers are never left with a pending exception from them.
 */
#include "flat/record_reads.hpp"

#include "py/host.hpp"

namespace keldo::flat {
namespace {

// The new reference is never released: the keys are kept for the whole process.
PyObject* interned(const char* s) {
  PyObject* o = py::check(PyUnicode_FromString(s)).release();
  PyUnicode_InternInPlace(&o);
  return o;
}

}  // namespace

const AlgorithmKeys& algorithm_keys() {
  static const AlgorithmKeys k = [] {
    AlgorithmKeys out{};
    out.type = interned("type");
    out.id = interned("id");
    out.thread_id = interned("thread_id");
    out.step = interned("step");
    out.priority = interned("priority");
    out.name = interned("name");
    out.cot_type = interned("cot_type");
    out.index = interned("index");
    out.text = interned("text");
    out.confidence = interned("confidence");
    out.key = interned("key");
    out.value = interned("value");
    out.ttl = interned("ttl");
    out.role = interned("role");
    out.status = interned("status");
    // priority is reused rather than made again, so the fourth meta key is the very object held in
    // out.priority.
    out.meta = {interned("parent_id"), interned("from_agent"), interned("to_agent"), out.priority};
    return out;
  }();
  return k;
}

py::Ref lookup(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && PyErr_Occurred()) throw py::PythonError{};
  return py::Ref::borrow(v);
}

py::Ref lookup_or_absent(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v && PyErr_Occurred()) PyErr_Clear();
  return py::Ref::borrow(v);
}

std::optional<std::string_view> text_value(PyObject* value) {
  if (!value || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(value, &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(s, static_cast<size_t>(n));
}

std::optional<int64_t> integer_value(PyObject* value) {
  if (!value || value == Py_None) return std::nullopt;
  const long long v = PyLong_AsLongLong(value);
  // The conversion returns -1 both for a real -1 and on failure, so only the error state tells
  // them apart; a stored -1 comes back as -1.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

std::optional<double> float_value(PyObject* value) {
  if (!value || value == Py_None) return std::nullopt;
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

}  // namespace keldo::flat
