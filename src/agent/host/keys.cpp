/*
 * Fills one HostKeys table of interned host strs on the first call only, from the fixed key names,
 * the schema table, the meta names and the header lines, and returns that same table to every
 * later caller.
 */
#include "agent/host/keys.hpp"

#include "py/host.hpp"

namespace keldo::agent {

const HostKeys& host_keys() {
  static const HostKeys k = [] {
    using py::interned;
    // The empty braces value-initialize every pointer to null, so a type's field_names slots past
    // its last field stay null.
    HostKeys out{};
    out.type = interned("type");
    out.id = interned("id");
    out.thread_id = interned("thread_id");
    out.step = interned("step");
    out.fields = interned("fields");
    out.meta = interned("meta");
    for (size_t t = 0; t < kRecordTypeCount; ++t) {
      const RecordSchema& schema = kSchemas[t];
      out.type_names[t] = interned(schema.name);
      for (size_t p = 0; p < schema.fields.size(); ++p) {
        out.field_names[t][p] = interned(schema.fields[p].name);
      }
    }
    for (size_t m = 0; m < kMetaFieldNames.size(); ++m) out.meta_names[m] = interned(kMetaFieldNames[m]);
    for (size_t h = 0; h < kHeaderLines.size(); ++h) out.header_keys[h] = interned(kHeaderLines[h].dict_key);
    out.header = interned("header");
    out.records = interned("records");
    return out;
  }();
  return k;
}

}  // namespace keldo::agent
