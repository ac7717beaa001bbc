#include "flat/record_reads.hpp"

#include "py/host.hpp"

namespace keldo::flat {

const AlgorithmKeys& algorithm_keys() {
  static const AlgorithmKeys k = [] {
    AlgorithmKeys out{};
    out.type = py::interned("type");
    out.id = py::interned("id");
    out.thread_id = py::interned("thread_id");
    out.step = py::interned("step");
    out.priority = py::interned("priority");
    out.name = py::interned("name");
    out.cot_type = py::interned("cot_type");
    out.index = py::interned("index");
    out.text = py::interned("text");
    out.confidence = py::interned("confidence");
    out.key = py::interned("key");
    out.value = py::interned("value");
    out.ttl = py::interned("ttl");
    out.role = py::interned("role");
    out.status = py::interned("status");
    out.meta = {py::interned("parent_id"), py::interned("from_agent"), py::interned("to_agent"), out.priority};
    return out;
  }();
  return k;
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
