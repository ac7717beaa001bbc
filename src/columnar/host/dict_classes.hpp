// KeldoDictNative and KeldoDictFullNative: a record list encoded once at
// construction, handed out afterwards. Same state and method bodies; they
// differ in the constructor, what encode_binary returns and the repr.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "columnar/host/dict_encodings.hpp"
#include "py/binding.hpp"

namespace keldo::columnar {

struct DictNative;
struct DictFullNative;

std::unique_ptr<DictNative> new_dict_native(std::optional<PyObject*> data, bool optimizations,
                                            uint64_t pool_size_limit);
std::unique_ptr<DictFullNative> new_dict_full_native(std::optional<PyObject*> data,
                                                     uint64_t pool_size_limit);

inline constexpr auto dict_native_new_fn = py::fn<&new_dict_native>(
    "__new__", py::arg<py::List>("data", py::none_default), py::arg<py::Bool>("optimizations", false),
    py::arg<py::U64>("pool_size_limit", 64));
inline constexpr auto dict_full_native_new_fn =
    py::fn<&new_dict_full_native>("__new__", py::arg<py::List>("data", py::none_default),
                                  py::arg<py::U64>("pool_size_limit", 256));

struct DictNative {
  static constexpr const char* class_name = "KeldoDictNative";
  static constexpr auto& constructor = dict_native_new_fn;
  static std::vector<PyMethodDef> methods();

  DictEncodings encodings;
  bool optimizations = false;

  const std::string& binary() const {
    return optimizations ? encodings.pooled_binary : encodings.raw_binary;
  }
  uint64_t length() const { return encodings.records; }
  py::Ref repr() const;
};

struct DictFullNative {
  static constexpr const char* class_name = "KeldoDictFullNative";
  static constexpr auto& constructor = dict_full_native_new_fn;
  static std::vector<PyMethodDef> methods();

  DictEncodings encodings;
  uint64_t pool_size_limit = 256;

  const std::string& binary() const { return encodings.pooled_binary; }
  uint64_t length() const { return encodings.records; }
  py::Ref repr() const;
};

}  // namespace keldo::columnar
