// A record list encoded once into every form the dict classes hand out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "columnar/analysis.hpp"
#include "columnar/cells.hpp"
#include "columnar/text_writer.hpp"

namespace keldo::columnar {

struct DictEncodings {
  DictEncodings() = default;
  DictEncodings(DictEncodings&&) = default;
  DictEncodings& operator=(DictEncodings&&) = default;
  // The store's columns go back to the kept buffers, so that the next
  // capture fills warm pages instead of fresh ones.
  ~DictEncodings();

  ColumnStore store;
  StringPool pool;
  std::string text;
  std::string pooled_binary;
  std::string raw_binary;
  std::optional<std::string> zlib_cache;
  uint64_t records = 0;
  uint32_t cache_level = 6;
};

// Every form of `records` records held by the store's columns; no records
// give the bare binary header and an empty text.
DictEncodings encode_dict_columns(ColumnStore&& store, size_t records, uint64_t pool_size_limit);

}  // namespace keldo::columnar
