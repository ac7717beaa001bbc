// The columnar family's classes.
#include "columnar/host/dict_classes.hpp"
#include "columnar/host/stream_encoder.hpp"
#include "py/class.hpp"
#include "py/registry.hpp"

namespace keldo {

std::vector<py::ClassEntry> columnar_classes() {
  return {
      {"KeldoDictNative", &py::class_object<columnar::DictNative>},
      {"KeldoDictFullNative", &py::class_object<columnar::DictFullNative>},
      {"KeldoStreamEncoder", &py::class_object<columnar::StreamEncoder>},
  };
}

}  // namespace keldo
