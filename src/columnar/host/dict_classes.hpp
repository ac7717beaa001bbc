// KeldoDictNative and KeldoDictFullNative: a record list encoded once at
// construction, handed out afterwards. Same state and method bodies; they
// differ in the constructor, what encode_binary returns and the repr.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "columnar/dict_encodings.hpp"
#include "py/ref.hpp"

namespace keldo::columnar {

struct DictNative;
struct DictFullNative;

std::unique_ptr<DictNative> new_dict_native(std::optional<PyObject*> data, bool optimizations,
                                            uint64_t pool_size_limit);
std::unique_ptr<DictFullNative> new_dict_full_native(std::optional<PyObject*> data, uint64_t pool_size_limit);

struct DictNative {
  DictEncodings encodings;
  bool optimizations = false;

  const std::string& binary() const { return optimizations ? encodings.pooled_binary : encodings.raw_binary; }
  uint64_t length() const { return encodings.records; }
  py::Ref repr() const;
};

struct DictFullNative {
  DictEncodings encodings;
  uint64_t pool_size_limit = 256;

  const std::string& binary() const { return encodings.pooled_binary; }
  uint64_t length() const { return encodings.records; }
  py::Ref repr() const;
};

}  // namespace keldo::columnar
