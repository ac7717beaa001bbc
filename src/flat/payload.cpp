#include "flat/payload.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "flat/rows.hpp"
#include "py/host.hpp"
#include "text/decimal.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

constexpr agent::PayloadReadTexts kTexts = {
    .too_short = "Payload too short: missing header lines",
    .bad_magic = "Bad magic: expected ",
    .bad_context_window = "Bad context_window line: ",
    .bad_context_used = "Bad context_used line: ",
    .bad_record_count = "Bad record count: ",
    .unknown_meta = "Unknown meta fields: ",
    .unknown_meta_policy = agent::UnknownMetaPolicy::AllNames,
    .count_mismatch = "Record count mismatch: declared ",
    .blank_row = "Blank line at data row ",
};

// The length of str(uuid.uuid4()).
constexpr std::string_view kUuidShape = "00000000-0000-0000-0000-000000000000";

[[noreturn]] void throw_read_error(agent::PayloadReadError&& e) {
  throw py::ValueError(std::move(e.message));
}

template <class T>
T checked(agent::Result<T, agent::PayloadReadError>&& r) {
  if (!r) throw_read_error(std::move(r).error());
  return std::move(r).value();
}

void check(std::optional<agent::PayloadReadError>&& e) {
  if (e) throw_read_error(std::move(*e));
}

// A row's own ValueError, numbered.
[[noreturn]] void throw_row_error(uint64_t row, const py::Error& e) {
  std::string m = "Row ";
  text::append_u64(m, row);
  m += ": ";
  m += py::type_qualname(e.type);
  m += ": ";
  m += e.message;
  throw py::ValueError(std::move(m));
}

Ref read_row(RowReader& reader, std::string_view line, uint64_t row) {
  try {
    return reader.read(line);
  } catch (const py::Error& e) {
    throw_row_error(row, e);
  }
}

Ref window_int(const ContextWindow& w) {
  if (w.negative) return py::new_int(static_cast<int64_t>(0 - w.magnitude));
  return py::new_uint(w.magnitude);
}

[[noreturn]] void raise_budget_exceeded(const ContextWindow& window, uint64_t used) {
  Ref module = py::check(PyImport_ImportModule("keldo.core._agent"));
  Ref cls = py::check(PyObject_GetAttrString(module.get(), "ContextBudgetExceededError"));
  Ref w = window_int(window);
  Ref u = py::new_uint(used);
  Ref error = py::check(PyObject_CallFunctionObjArgs(cls.get(), w.get(), u.get(), nullptr));
  if (!PyExceptionInstance_Check(error.get()))
    throw py::TypeError("exceptions must derive from BaseException");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw py::PythonError{};
}

}  // namespace

Ref new_uuid_text(PyObject* uuid_module) {
  Ref uuid4 = py::check(PyObject_GetAttrString(uuid_module, "uuid4"));
  Ref id = py::check(PyObject_CallNoArgs(uuid4.get()));
  return py::check(PyObject_Str(id.get()));
}

PayloadText write_agent_payload(PyObject* records, const PayloadOptions& o) {
  const MetaColumns meta(o.meta_names);
  const std::optional<std::string_view> given[] = {o.thread_id, o.payload_id, o.parent_payload_id,
                                                   o.agent_id,  o.session_id, o.schema_version};
  // Room for every header line, numbers at their longest and a generated id.
  size_t gap = 256;
  for (const auto& value : given) gap += value ? value->size() + 24 : 0;
  for (const std::string& name : o.meta_names) gap += name.size() + 1;

  const bool counts_context = o.auto_context && o.context_window.has_value();
  const size_t listed = static_cast<size_t>(PyList_Size(records));
  agent::PayloadHeadValues values = {
      .thread_id = o.thread_id,
      .context_window = o.context_window,
      .context_used = std::nullopt,
      .payload_id = o.auto_payload_id ? std::optional(kUuidShape) : o.payload_id,
      .parent_payload_id = o.parent_payload_id,
      .agent_id = o.agent_id,
      .session_id = o.session_id,
      .schema_version = o.schema_version,
      .meta_fields = o.meta_names,
  };
  // The header goes in front of the rows once they are written. The host
  // copies a text that starts on an 8-byte boundary in one pass, and in two
  // otherwise, so when the header can be known before the rows (no context
  // used to count), it is made first, with the list's length as the count
  // and an id of a uuid's length, and the rows are placed so that the text
  // starts on one. It is made again with the generated id, or if the list
  // changed length meanwhile.
  std::string head;
  head.reserve(gap);
  const bool head_first = !counts_context;
  if (head_first) {
    agent::append_payload_head(head, values, listed);
    gap += (head.size() - gap) & 7;
  }

  PayloadText result;
  agent::Buffer& buffer = result.buffer;
  buffer.reserve(gap + 128 * std::min<size_t>(listed, size_t{1} << 20));
  buffer.room(gap);
  buffer.advance(gap);
  RowWriter writer(buffer, meta);
  uint64_t count = 0;
  for (Py_ssize_t i = 0; i < PyList_Size(records); ++i) {
    // Held: the caller's str() or __index__ may remove it from the list.
    const Ref item = Ref::borrow(PyList_GetItem(records, i));
    if (!PyDict_CheckExact(item.get()) && !PyDict_Check(item.get())) py::throw_downcast(item.get(), "dict");
    writer.write(item.get());
    buffer.push('\n');
    ++count;
  }

  Ref generated_id;
  if (o.auto_payload_id) {
    Ref uuid = py::check(PyImport_ImportModule("uuid"));
    generated_id = new_uuid_text(uuid.get());
    values.payload_id = py::utf8(generated_id.get());
  }

  if (counts_context) {
    // The rows joined by line feeds, without a final one.
    const uint64_t length = buffer.size() - gap - (count > 0 ? 1 : 0);
    const uint64_t used = std::max<uint64_t>(1, length / 4 + (length % 4 != 0 ? 1 : 0));
    if (o.enforce_budget && o.context_window->below(used)) raise_budget_exceeded(*o.context_window, used);
    values.context_used = agent::HeaderNumber::from_unsigned(used);
  }
  if (std::optional<agent::HeaderError> e = agent::check_payload_head(values)) {
    throw py::ValueError(std::move(e->message));
  }

  if (!head_first || count != listed || o.auto_payload_id) {
    head.clear();
    agent::append_payload_head(head, values, count);
  }

  if (head.size() <= gap) {
    result.start = gap - head.size();
    buffer.overwrite(result.start, head);
    return result;
  }
  // Only an id drawn from a replaced uuid module can be this long.
  PayloadText joined;
  joined.buffer.reserve(head.size() + buffer.size() - gap);
  joined.buffer.append(head);
  joined.buffer.append(buffer.view().substr(gap));
  return joined;
}

ParsedPayload parse_agent_payload(std::string_view text) {
  std::string_view rows;
  agent::PayloadHeader header = checked(agent::read_payload_head(text, rows, kTexts));

  // One pass finds every row's end; the count is checked before any row is read.
  std::vector<size_t> ends;
  if (!rows.empty()) {
    for (size_t pos = 0;;) {
      const void* lf = std::memchr(rows.data() + pos, '\n', rows.size() - pos);
      if (!lf) break;
      pos = static_cast<size_t>(static_cast<const char*>(lf) - rows.data());
      ends.push_back(pos++);
    }
    ends.push_back(rows.size());
  }
  const uint64_t found = ends.size();
  check(agent::check_row_count(header.record_count, found, kTexts));

  Ref list = py::new_list(static_cast<Py_ssize_t>(found));
  const MetaColumns meta(header.meta_fields);
  RowReader reader(meta);
  size_t start = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::string_view line = rows.substr(start, ends[i] - start);
    start = ends[i] + 1;
    if (line.empty()) throw_read_error(agent::blank_row_error(i + 1, kTexts));
    py::list_set(list.get(), static_cast<Py_ssize_t>(i), read_row(reader, line, i + 1));
  }
  return {std::move(list), std::move(header)};
}

Ref decode_agent_stream(PyObject* lines) {
  enum class Phase { Magic, Header, Rows };
  Phase phase = Phase::Magic;
  agent::HeaderLineReader header(kTexts);
  std::optional<MetaColumns> meta;
  std::optional<RowReader> reader;
  uint64_t declared = 0;
  uint64_t decoded = 0;
  Ref out = py::new_list(0);
  for (Py_ssize_t i = 0; i < PyList_Size(lines); ++i) {
    const Ref item = Ref::borrow(PyList_GetItem(lines, i));
    if (!PyUnicode_Check(item.get())) py::throw_downcast(item.get(), "str");
    std::string_view line = py::utf8(item.get());
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (phase) {
      case Phase::Magic:
        check(agent::check_magic_line(line, kTexts));
        phase = Phase::Header;
        break;
      case Phase::Header:
        if (!checked(header.feed(line))) break;
        declared = header.header().record_count;
        if (declared == 0) return out;
        meta.emplace(header.header().meta_fields);
        reader.emplace(*meta);
        phase = Phase::Rows;
        break;
      case Phase::Rows: {
        if (line.empty()) break;
        Ref record = read_row(*reader, line, decoded + 1);
        py::list_append(out.get(), record.get());
        if (++decoded >= declared) return out;
        break;
      }
    }
  }
  return out;
}

}  // namespace keldo::flat
