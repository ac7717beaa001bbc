// The dict classes' encodings built from a host list, and the zlib form of
// their binary, made through the host's zlib module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "columnar/dict_encodings.hpp"
#include "py/ref.hpp"

namespace keldo::columnar {

// `list` is a host list of dicts; fails with the column store's errors.
DictEncodings build_dict_encodings(PyObject* list, uint64_t pool_size_limit);

// The pooled binary at the cache level, compressed on the first request only.
std::string_view cached_zlib_binary(DictEncodings& encodings);

// zlib.compress(bytes(data), level) through a fresh import; throws PythonError
// or the downcast TypeError for a result that is not bytes.
std::string host_zlib_compress(std::string_view data, uint32_t level);

}  // namespace keldo::columnar
