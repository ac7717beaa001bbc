// Flat record rows: one record held as a plain host dict, every column at its
// top level, written as one agent row and read back into a new dict. The row
// layout, the token grammar and the schema table are the core's; what is
// decided here is how host values are written and what the reader stores.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/buffer.hpp"
#include "agent/model.hpp"
#include "py/record_template.hpp"
#include "py/ref.hpp"

namespace keldo::flat {

// The meta list of a row: its names, their host keys and, per column,
// whether it is the integer meta column, priority (every other name is a string
// column). Names are not compared with the four meta names here.
class MetaColumns {
 public:
  explicit MetaColumns(std::span<const std::string> names);

  std::span<const std::string> names() const { return names_; }
  size_t size() const { return names_.size(); }
  PyObject* key(size_t k) const { return keys_[k].get(); }
  bool is_priority(size_t k) const { return priority_[k]; }

 private:
  std::span<const std::string> names_;
  std::vector<py::Ref> keys_;
  std::vector<bool> priority_;
};

// Writes the rows of record dicts into one buffer, keeping its scratch space
// from row to row.
class RowWriter {
 public:
  RowWriter(agent::Buffer& out, const MetaColumns& meta) : out_(out), meta_(meta) {}

  // Appends the row of one record dict (no line end). The dict is read
  // through the plain dict lookup only. Throws ValueError or TypeError with
  // the row writer's texts, or PythonError for an exception of the caller's
  // objects.
  void write(PyObject* record);

 private:
  agent::Buffer& out_;
  const MetaColumns& meta_;
};

// Decodes one token under a schema letter into a new host object, by the
// typed codec's token grammar (agent::parse_field_token). Returns an empty
// Ref when the token does not follow its letter's grammar.
py::Ref decode_field_token(std::string_view token, char letter, std::string& scratch);

// "Invalid bool token: {token}", "Invalid int token: ..." or
// "Invalid float token: ..." for a token refused under `letter`.
std::string token_error_text(std::string_view token, char letter);

// Reads rows into record dicts; keeps the dict templates and the scratch
// space of one call so that rows read in a loop share them.
class RowReader {
 public:
  explicit RowReader(const MetaColumns& meta) : meta_(meta) {}

  // Throws ValueError with the row reader's texts.
  py::Ref read(std::string_view line);

 private:
  // A plain string token of a column equal to the one before it in the same
  // column gives the same str object.
  struct Recent {
    std::string token;
    py::Ref value;
  };
  static constexpr size_t kRecentColumns = 16;
  static constexpr size_t kRecentLength = 32;

  class Sink;

  py::Ref decode(size_t column, std::string_view token, char letter);

  const MetaColumns& meta_;
  std::array<Recent, kRecentColumns> recent_;
  std::array<std::optional<py::RecordTemplate>, agent::kRecordTypeCount> templates_;
  std::vector<std::string_view> columns_;
  std::string scratch_;
};

// str(value) as UTF-8, each lone surrogate replaced by U+FFFD. The view
// points into `holder` or `scratch`.
std::string_view str_text(PyObject* value, py::Ref& holder, std::string& scratch);

}  // namespace keldo::flat
