// Module functions of the dict-level agent algorithms: validation, parsing
// of language-model output, token counting, chunking and merging, context
// compression.
#pragma once

#include <Python.h>

#include <vector>

namespace keldo {

std::vector<PyMethodDef*> flat_algorithm_functions();

}  // namespace keldo
