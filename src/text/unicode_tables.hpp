// Code point range tables generated from the Unicode Character Database by
// tools/gen_unicode_tables.py; each table is sorted, its ranges disjoint and
// not adjacent, so a binary search on the first code point finds membership.
#pragma once

#include <cstddef>

namespace keldo::text::tables {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Characters written as \u{...} in the quoted form.
extern const CodePointRange kEscapeRanges[];
extern const std::size_t kEscapeRangesCount;

// Characters with the White_Space property.
extern const CodePointRange kWhiteSpaceRanges[];
extern const std::size_t kWhiteSpaceRangesCount;

}  // namespace keldo::text::tables
