// Python-facing functions of this family.
#include "py/registry.hpp"

namespace keldo {

std::vector<PyMethodDef*> agent_functions() { return {}; }

}  // namespace keldo
