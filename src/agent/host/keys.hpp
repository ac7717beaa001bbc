// Host str objects for the agent protocol's dict keys and type names, made
// once per process from the schema table, the meta names and the header
// names, and kept for its life. The typed forms, the dict-level rows and the
// algorithms over record dicts all look up the same keys, so one table serves
// them and each key's hash is computed once.
#pragma once

#include <array>
#include <cstddef>

#include "agent/model.hpp"
#include "py/ref.hpp"

namespace keldo::agent {

struct HostKeys {
  // The common columns of every record.
  PyObject* type;
  PyObject* id;
  PyObject* thread_id;
  PyObject* step;
  // The typed record dict's other two keys.
  PyObject* fields;
  PyObject* meta;
  std::array<PyObject*, kRecordTypeCount> type_names;
  // Per type, its fields' names by position; null past the type's fields.
  std::array<std::array<PyObject*, kMaxFieldCount>, kRecordTypeCount> field_names;
  // In the order of kMetaFieldNames.
  std::array<PyObject*, kMetaFieldNames.size()> meta_names;
  // In the order of kHeaderLines: the header dict's keys.
  std::array<PyObject*, kHeaderLines.size()> header_keys;
  // The payload dict's keys.
  PyObject* header;
  PyObject* records;

  PyObject* field(RecordType t, size_t position) const {
    return field_names[static_cast<size_t>(t)][position];
  }
  PyObject* meta_name(MetaField f) const { return meta_names[static_cast<size_t>(f)]; }
  PyObject* header_key(HeaderKey k) const { return header_keys[static_cast<size_t>(k)]; }
};

const HostKeys& host_keys();

}  // namespace keldo::agent
