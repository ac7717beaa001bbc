// Python-facing readers of the columnar forms, the LLM form and the windowed encoding.
#include "py/registry.hpp"

namespace keldo {

std::vector<PyMethodDef*> columnar_reader_functions() { return {}; }

}  // namespace keldo
