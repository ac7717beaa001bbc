// The columnar family's classes.
#include "columnar/host/class_specs.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

// Pairs the class's host name with the function that yields its class object.
template <class T>
py::ClassEntry entry() {
  return {py::ClassSpec<T>::name, &py::class_object<T>};
}

}  // namespace

// Every columnar class handed to the registry.
std::vector<py::ClassEntry> columnar_classes() {
  return {
      entry<columnar::DictNative>(),
      entry<columnar::DictFullNative>(),
      entry<columnar::StreamEncoder>(),
  };
}

}  // namespace keldo
