// The Python forms of the typed agent model: record dicts
// {"type", "id", "thread_id", "step", "fields", "meta"}, header dicts and
// payload dicts {"header", "records"}, read into the model and built from it.
//
// Readers throw the binding layer's failures (py::Error with the texts below,
// py::PythonError when a host error is passed on), so any Python-facing body
// can call them directly. User code may run inside every reader (__index__,
// __float__, __bool__, key comparisons) and may change the containers being
// read: items and values are held by strong references while they are
// converted, and list lengths are read again at every step.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/buffer.hpp"
#include "agent/model.hpp"
#include "agent/rows.hpp"
#include "py/ref.hpp"

namespace keldo::agent {

// None -> null; True, False or a numpy boolean -> bool; anything the host
// converts to a C long (int subclasses, __index__) -> int; else anything it
// converts to a double (__float__, ints beyond 64 bits) -> float; else a str
// -> string. Anything else: ValueError "unsupported field type".
FieldValue field_value_from_py(PyObject* value);

// Strict reading of one record dict, by its own entries (a subclass's
// __getitem__ is not called). In this order: "missing 'type'", the str
// conversion TypeError, "unknown record type: {t}", "missing 'id'", its
// TypeError, "missing 'thread_id'", its TypeError, "missing 'step'", the
// host's C long conversion error, "missing 'fields'", "'fields' must be a
// list", "unsupported field type" (all ValueError but the conversions).
// Field counts and kinds are not compared with the schema. "meta" is
// optional and lenient: a value of the wrong type is left out silently.
AgentRecord record_from_dict(PyObject* dict);

// Every item of a list through record_from_dict; an item that is not a dict:
// ValueError "each record must be a dict". The first failure is thrown.
std::vector<AgentRecord> records_from_list(PyObject* list);

// record_from_dict and encode_record_row in one step: the row is written
// while the dict is read, with the same checks in the same order, and no
// record is built. On a failure `out` holds part of the row.
void write_record_row(Buffer& out, PyObject* dict, std::span<const std::string> meta_names);

// records_from_list and the payload's rows in one step: each record's row and
// a line feed, written as soon as the record is read. Returns the number of
// rows written.
uint64_t write_record_rows(Buffer& out, PyObject* list, std::span<const std::string> meta_names);

// Lenient reading of a header dict: every key is optional and taken only when
// its value has the right type; never throws for the dict's content.
PayloadHeader header_from_dict(PyObject* dict);

// None, bool, int, float or str.
py::Ref field_view_to_py(const FieldView& value);

// A new record dict; "meta" holds only the values that are set.
py::Ref record_to_dict(const AgentRecord& record);
py::Ref records_to_list(std::span<const AgentRecord> records);

// Makes the record dicts of the records it visits (from a row reader or
// from AgentRecords), appending each finished dict to `list` when one is
// given. For many records, short texts that come again (thread ids, roles,
// statuses, tool names) can share one str object.
class RecordDictMaker final : public RecordVisitor {
 public:
  explicit RecordDictMaker(PyObject* list = nullptr, bool share_short_texts = true);
  ~RecordDictMaker();
  RecordDictMaker(const RecordDictMaker&) = delete;
  RecordDictMaker& operator=(const RecordDictMaker&) = delete;

  // The dict of one record, not appended to the list.
  py::Ref make(const AgentRecord& record);
  // Without a list: the dict of the record visited last.
  py::Ref take() { return std::move(current_); }

  void common(RecordType type, std::string_view id, std::string_view thread_id, int64_t step) override;
  void field(const FieldView& value) override;
  void meta(const MetaView& meta) override;

 private:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kShort = 16;
  struct Slot {
    py::Ref str;
    uint8_t length = 0;
    char bytes[kShort];
  };

  py::Ref short_str(std::string_view s);

  PyObject* list_;
  bool share_;
  py::Ref current_;
  std::vector<py::Ref> fields_;
  std::unique_ptr<Slot[]> slots_;
};

// Only the set values, "meta_fields" when not empty, "record_count" always.
py::Ref header_to_dict(const PayloadHeader& header);

// {"header": header_to_dict, "records": records_to_list}.
py::Ref payload_to_dict(const AgentPayload& payload);

// The same dict around a records list the caller already built.
py::Ref payload_to_dict(const PayloadHeader& header, PyObject* records_list);

}  // namespace keldo::agent
