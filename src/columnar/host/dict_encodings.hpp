// A record list encoded once into every form the dict classes hand out, and
// the zlib form of its binary, made through the host's zlib module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/analysis.hpp"
#include "columnar/cells.hpp"
#include "columnar/text_writer.hpp"
#include "py/ref.hpp"

namespace keldo::columnar {

struct DictEncodings {
  ColumnStore store;
  StringPool pool;
  std::vector<char> letters;
  std::vector<ColumnStrategy> strategies;
  StringPool text_pool;  // the pool without the strings the pool line cannot carry
  TextPieces text_pieces;
  std::string pool_block;
  std::vector<std::string> strategy_blocks;
  std::vector<std::string> list_blocks;
  std::string text;
  std::string pooled_binary;
  std::string raw_binary;
  std::optional<std::string> zlib_cache;
  uint64_t records = 0;
  uint32_t cache_level = 6;
};

// `list` is a host list of dicts; fails with the column store's errors.
DictEncodings build_dict_encodings(PyObject* list, uint64_t pool_size_limit);

// The pooled binary at the cache level, compressed on the first request only.
std::string_view cached_zlib_binary(DictEncodings& encodings);

// zlib.compress(bytes(data), level) through a fresh import; throws PythonError
// or the downcast TypeError for a result that is not bytes.
std::string host_zlib_compress(std::string_view data, uint32_t level);

}  // namespace keldo::columnar
