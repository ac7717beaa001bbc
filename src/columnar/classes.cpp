// The columnar family's classes.
#include "py/registry.hpp"

namespace keldo {

std::vector<py::ClassEntry> columnar_classes() { return {}; }

}  // namespace keldo
