// How the columnar family's classes meet the host: their names, constructors
// and method tables. The class types themselves hold only their data and
// behaviour.
#pragma once

#include <vector>

#include "columnar/host/dict_classes.hpp"
#include "columnar/host/stream_encoder.hpp"
#include "py/binding.hpp"
#include "py/class.hpp"

namespace keldo::columnar {

// Bindings for KeldoDictNative.__new__. data may be omitted, leaving the constructor's optional
// empty. optimizations selects the pooled binary, and the pool limit defaults to 64.
inline constexpr auto dict_native_new_fn = py::fn<&new_dict_native>(
    "__new__", py::arg<py::List>("data", py::none_default), py::arg<py::Bool>("optimizations", false),
    py::arg<py::U64>("pool_size_limit", 64));
// The full variant has no optimizations flag and a larger default pool limit of 256.
inline constexpr auto dict_full_native_new_fn = py::fn<&new_dict_full_native>(
    "__new__", py::arg<py::List>("data", py::none_default), py::arg<py::U64>("pool_size_limit", 256));

// Stream encoder constructor arguments: a pool limit of 64 and a chunk size of 65536 by default.
inline constexpr auto stream_encoder_new_fn = py::fn<&new_stream_encoder>(
    "__new__", py::arg<py::U64>("pool_size_limit", 64), py::arg<py::U64>("chunk_size", 65536));

}  // namespace keldo::columnar

namespace keldo::py {

// Each spec gives the host class name, the constructor binding above and a method table built in a
// .cpp file.
template <>
struct ClassSpec<columnar::DictNative> {
  static constexpr const char* name = "KeldoDictNative";
  static constexpr auto& constructor = columnar::dict_native_new_fn;
  static std::vector<PyMethodDef> methods();
};

template <>
struct ClassSpec<columnar::DictFullNative> {
  static constexpr const char* name = "KeldoDictFullNative";
  static constexpr auto& constructor = columnar::dict_full_native_new_fn;
  static std::vector<PyMethodDef> methods();
};

template <>
struct ClassSpec<columnar::StreamEncoder> {
  static constexpr const char* name = "KeldoStreamEncoder";
  static constexpr auto& constructor = columnar::stream_encoder_new_fn;
  static std::vector<PyMethodDef> methods();
};

}  // namespace keldo::py
