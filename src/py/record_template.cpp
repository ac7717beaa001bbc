/*
 * Builds the keys dict once in the constructor; make copies it and throws PythonError if the copy
 * fails.
 */
#include "py/record_template.hpp"

#include "py/host.hpp"

namespace keldo::py {

RecordTemplate::RecordTemplate(const std::vector<PyObject*>& keys) : keys_(new_dict()) {
  for (PyObject* k : keys) dict_set(keys_.get(), k, Py_None);
}

Ref RecordTemplate::make() const { return check(PyDict_Copy(keys_.get())); }

}  // namespace keldo::py
