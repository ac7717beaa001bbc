// Python-facing functions of the agent protocol's algorithms: chunking,
// validation, compression, memory operations, schema versions, parsing.
#include "py/registry.hpp"

namespace keldo {

std::vector<PyMethodDef*> agent_algorithm_functions() { return {}; }

}  // namespace keldo
