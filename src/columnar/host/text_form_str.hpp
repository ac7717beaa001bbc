// The str of a text records form's output.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "columnar/scratch.hpp"
#include "py/host.hpp"

namespace keldo::columnar {

// Outputs that are mostly not ASCII become str through their code points,
// in a buffer kept by the pools as the output's own bytes are.
inline py::Ref text_form_str(std::string_view text) {
  if (text.size() <= py::kShortText) return py::new_str(text);
  auto wide = scratch::take<std::vector<wchar_t>>();
  py::Ref str = py::new_text_str(text, &wide);
  scratch::give(std::move(wide));
  return str;
}

}  // namespace keldo::columnar
