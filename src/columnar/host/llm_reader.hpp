// Reading the LLM form back into host objects.
#pragma once

#include <memory_resource>
#include <string_view>
#include <vector>

#include "py/ref.hpp"

namespace keldo::columnar {

// Pieces of a text, appended to a vector whose memory the caller chooses.
using Pieces = std::pmr::vector<std::string_view>;

// Lines cut at LFs outside double-quoted runs; a trailing LF ends in an empty line.
void split_llm_lines(std::string_view text, Pieces& out);
// Pieces of a non-empty text cut at `separator` outside quoted runs and brackets.
void split_top_level(std::string_view text, char separator, Pieces& out);
// Value tokens of a row line holding a double quote, "{" or "[".
void split_llm_row(std::string_view line, Pieces& out);

// A new list: dicts for the column and empty-record forms, values for the
// bare-value form. ValueError for a text not starting with "L|", for values
// nested too deep and for rows that would expand beyond the reader's limit;
// the host's TypeError for an unhashable key of a nested dict.
py::Ref decode_llm_records(std::string_view text);

}  // namespace keldo::columnar
