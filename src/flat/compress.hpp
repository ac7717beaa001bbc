// Context compression of flat record dicts: the protocol's three strategies
// and the mem records they make, read straight from the dicts with lenient
// defaults. The texts of the made records, the window size and the thread
// tally are the protocol core's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/ref.hpp"

namespace keldo::flat {

struct FlatCompressionOptions {
  std::string_view strategy = "completed_sequences";
  int64_t keep_priority = 2;
  // None: the default kept types.
  std::optional<std::vector<std::string>> keep_types;
  std::optional<uint64_t> window_size;
  bool preserve_cot = false;
};

// A new list of kept items (the very objects) and made dicts. [] for []
// whatever the strategy; ValueError 'Unknown compression strategy: "{name}"'
// for a name that is none of the three; TypeError for an item that is not a
// dict where the strategy reads it. The list is read as it was when the call
// began, whatever the caller's code does to it meanwhile.
py::Ref compress_context(PyObject* records, const FlatCompressionOptions& options);

}  // namespace keldo::flat
