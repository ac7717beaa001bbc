/*
 * Reads a float leniently: a missing value or None gives nothing, and a failed conversion clears
 * its error.
 */
#include "flat/lenient_values.hpp"

#include "py/host.hpp"

namespace keldo::flat {

std::optional<double> float_value(PyObject* value) {
  if (!value || value == Py_None) return std::nullopt;
  const double v = PyFloat_AsDouble(value);
  // -1.0 is a valid result, so the error indicator decides.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

}  // namespace keldo::flat
