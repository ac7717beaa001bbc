// What each family hands to the module registry.
#pragma once

#include <Python.h>

#include <vector>

namespace keldo::py {

struct ClassEntry {
  const char* name;
  PyObject* (*object)();  // builds the class on first use
};

}  // namespace keldo::py

namespace keldo {

// Module functions and classes of each family, in any order: the registry
// picks them by name.
std::vector<PyMethodDef*> columnar_functions();
std::vector<PyMethodDef*> columnar_reader_functions();
std::vector<py::ClassEntry> columnar_classes();
std::vector<PyMethodDef*> agent_functions();
std::vector<PyMethodDef*> agent_algorithm_functions();
std::vector<PyMethodDef*> flat_functions();

}  // namespace keldo
