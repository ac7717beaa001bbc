// Holds the host's cycle collector off while a reader builds its result.
// A result of many small lists (number pairs, nested values) otherwise sets
// off collections, each of which walks every tracked object of the process
// to find that none of the new ones is garbage: the reader only ever builds
// trees, which are freed by reference counts. A collector that host code had
// already turned off stays off.
#pragma once

#include <Python.h>

namespace keldo::py {

class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace keldo::py
