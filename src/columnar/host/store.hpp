// Building a ColumnStore from a host list of dicts.
#pragma once

#include "columnar/cells.hpp"
#include "py/host.hpp"

namespace keldo::columnar {

// Converts one host value; only a str that UTF-8 cannot encode fails
// (PythonError with UnicodeEncodeError set). `ran_user_code` is set when the
// conversion went through `__index__` or `__float__`, which may run Python code.
Cell cell_from_value(PyObject* value, StringInterner& interner, bool& ran_user_code);
inline Cell cell_from_value(PyObject* value, StringInterner& interner) {
  bool ignored = false;
  return cell_from_value(value, interner, ignored);
}

// Columns named by the first dict's keys; later dicts read by name. The list
// must not be empty. User code run by conversions may shorten it: the records
// it cut off become null cells, so every column holds one cell per record of
// the length read at the start.
ColumnStore columns_from_dicts(PyObject* list);
// The same for the records begin to end - 1 alone (begin < end <= length):
// columns from the record at begin, a fresh interner. A record that user code
// removed meanwhile fails with the host's IndexError.
ColumnStore columns_from_window(PyObject* list, size_t begin, size_t end);

}  // namespace keldo::columnar
