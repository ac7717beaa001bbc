// Record dicts that all start with the same keys in the same order: each is
// a copy of one dict holding the keys (values None), so that it is made at
// its final size, and the values are then set in place.
#pragma once

#include <vector>

#include "py/ref.hpp"

namespace keldo::py {

class RecordTemplate {
 public:
  // Keys in order; a key met again keeps its first place.
  explicit RecordTemplate(const std::vector<PyObject*>& keys);
  Ref make() const;

 private:
  Ref keys_;
};

}  // namespace keldo::py
