#include "flat/payload.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "flat/rows.hpp"
#include "py/host.hpp"
#include "text/text.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

enum class HeaderKey {
  Thread,
  ContextWindow,
  ContextUsed,
  PayloadId,
  ParentPayloadId,
  AgentId,
  SessionId,
  SchemaVersion,
  Meta,
  Records,
};

struct HeaderPrefix {
  std::string_view prefix;
  HeaderKey key;
};

constexpr std::array<HeaderPrefix, 10> kHeaderPrefixes = {{
    {"thread: ", HeaderKey::Thread},
    {"context_window: ", HeaderKey::ContextWindow},
    {"context_used: ", HeaderKey::ContextUsed},
    {"payload_id: ", HeaderKey::PayloadId},
    {"parent_payload_id: ", HeaderKey::ParentPayloadId},
    {"agent_id: ", HeaderKey::AgentId},
    {"session_id: ", HeaderKey::SessionId},
    {"schema_version: ", HeaderKey::SchemaVersion},
    {"meta: ", HeaderKey::Meta},
    {"records: ", HeaderKey::Records},
}};

[[noreturn]] void throw_bad_line(std::string_view what, std::string_view line) {
  std::string m(what);
  text::append_quoted(m, line);
  throw py::ValueError(std::move(m));
}

// Header lines one at a time. Each line's effect depends only on the line
// and what came before it, so a reader fed line by line ends in the same
// state as one that reads all the lines at once.
class HeaderReader {
 public:
  // True once the "records: " line has been read; throws ValueError for a
  // header line that does not read.
  bool feed(std::string_view line);
  const agent::PayloadHeader& header() const { return header_; }

 private:
  void read_meta(std::string_view list);
  agent::PayloadHeader header_;
};

bool HeaderReader::feed(std::string_view line) {
  const auto match = std::find_if(kHeaderPrefixes.begin(), kHeaderPrefixes.end(),
                                  [line](const HeaderPrefix& p) { return line.starts_with(p.prefix); });
  if (match == kHeaderPrefixes.end()) return false;
  const std::string_view rest = line.substr(match->prefix.size());
  const std::string_view value = text::trim(rest);
  switch (match->key) {
    case HeaderKey::Thread:
      header_.thread_id.emplace(value);
      break;
    case HeaderKey::ContextWindow:
      header_.context_window = text::parse_i64(value);
      if (!header_.context_window) throw_bad_line("Bad context_window line: ", line);
      break;
    case HeaderKey::ContextUsed:
      header_.context_used = text::parse_i64(value);
      if (!header_.context_used) throw_bad_line("Bad context_used line: ", line);
      break;
    case HeaderKey::PayloadId:
      header_.payload_id.emplace(value);
      break;
    case HeaderKey::ParentPayloadId:
      header_.parent_payload_id.emplace(value);
      break;
    case HeaderKey::AgentId:
      header_.agent_id.emplace(value);
      break;
    case HeaderKey::SessionId:
      header_.session_id.emplace(value);
      break;
    case HeaderKey::SchemaVersion:
      header_.schema_version.emplace(value);
      break;
    case HeaderKey::Meta:
      read_meta(rest);
      break;
    case HeaderKey::Records: {
      const std::optional<uint64_t> count = text::parse_u64(value);
      if (!count) throw_bad_line("Bad record count: ", line);
      header_.record_count = *count;
      return true;
    }
  }
  return false;
}

void HeaderReader::read_meta(std::string_view list) {
  std::vector<std::string> names;
  std::vector<std::string_view> unknown;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string_view piece = text::trim(
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      if (agent::meta_field_from_name(piece)) {
        names.emplace_back(piece);
      } else {
        unknown.push_back(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!unknown.empty()) {
    std::string m = "Unknown meta fields: [";
    for (size_t k = 0; k < unknown.size(); ++k) {
      if (k > 0) m += ", ";
      text::append_quoted(m, unknown[k]);
    }
    m += ']';
    throw py::ValueError(std::move(m));
  }
  header_.meta_fields = std::move(names);
}

void check_magic(std::string_view line) {
  if (line == agent::kAgentMagic) return;
  std::string m = "Bad magic: expected ";
  text::append_quoted(m, agent::kAgentMagic);
  m += ", got ";
  text::append_quoted(m, line);
  throw py::ValueError(std::move(m));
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
  if (!PyExceptionInstance_Check(error.get())) throw py::TypeError("exceptions must derive from BaseException");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw py::PythonError{};
}

void append_line(std::string& out, std::string_view prefix, std::optional<std::string_view> value) {
  if (!value) return;
  out += prefix;
  out += *value;
  out += '\n';
}

bool holds_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

[[noreturn]] void throw_line_break(std::string_view key) {
  std::string m = "header value for '";
  m += key;
  m += "' holds a line break";
  throw py::ValueError(std::move(m));
}

}  // namespace

PayloadText write_agent_payload(PyObject* records, const PayloadOptions& o) {
  const MetaColumns meta(o.meta_names);
  const std::optional<std::string_view> given[] = {o.thread_id, o.payload_id, o.parent_payload_id,
                                                   o.agent_id, o.session_id, o.schema_version};
  // Room for every header line, numbers at their longest and a generated id.
  size_t gap = 256;
  for (const auto& value : given) gap += value ? value->size() + 24 : 0;
  for (const std::string& name : o.meta_names) gap += name.size() + 1;

  PayloadText result;
  Buffer& buffer = result.buffer;
  const size_t listed = static_cast<size_t>(PyList_Size(records));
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

  std::optional<std::string_view> payload_id = o.payload_id;
  Ref generated_id;
  if (o.auto_payload_id) {
    Ref uuid = py::check(PyImport_ImportModule("uuid"));
    Ref uuid4 = py::check(PyObject_GetAttrString(uuid.get(), "uuid4"));
    Ref id = py::check(PyObject_CallNoArgs(uuid4.get()));
    generated_id = py::check(PyObject_Str(id.get()));
    payload_id = py::utf8(generated_id.get());
  }

  std::optional<uint64_t> used;
  if (o.auto_context && o.context_window) {
    // The rows joined by line feeds, without a final one.
    const uint64_t length = buffer.size() - gap - (count > 0 ? 1 : 0);
    used = std::max<uint64_t>(1, length / 4 + (length % 4 != 0 ? 1 : 0));
  }
  if (used && o.enforce_budget && o.context_window->below(*used)) raise_budget_exceeded(*o.context_window, *used);

  const std::pair<std::string_view, std::optional<std::string_view>> strings[] = {
      {"thread_id", o.thread_id},   {"payload_id", payload_id}, {"parent_payload_id", o.parent_payload_id},
      {"agent_id", o.agent_id},     {"session_id", o.session_id}, {"schema_version", o.schema_version},
  };
  for (const auto& [key, value] : strings) {
    if (value && holds_line_feed(*value)) throw_line_break(key);
  }
  for (const std::string& name : o.meta_names) {
    if (holds_line_feed(name)) throw_line_break("meta_fields");
  }

  std::string head;
  head.reserve(gap);
  head += agent::kAgentMagic;
  head += '\n';
  append_line(head, "thread: ", o.thread_id);
  if (o.context_window) {
    head += "context_window: ";
    if (o.context_window->negative) head += '-';
    text::append_u64(head, o.context_window->magnitude);
    head += '\n';
  }
  if (used) {
    head += "context_used: ";
    text::append_u64(head, *used);
    head += '\n';
  }
  append_line(head, "payload_id: ", payload_id);
  append_line(head, "parent_payload_id: ", o.parent_payload_id);
  append_line(head, "agent_id: ", o.agent_id);
  append_line(head, "session_id: ", o.session_id);
  append_line(head, "schema_version: ", o.schema_version);
  if (!o.meta_names.empty()) {
    head += "meta: ";
    for (size_t k = 0; k < o.meta_names.size(); ++k) {
      if (k > 0) head += ',';
      head += o.meta_names[k];
    }
    head += '\n';
  }
  head += "records: ";
  text::append_u64(head, count);
  head += '\n';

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
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) throw py::ValueError("Payload too short: missing header lines");
  check_magic(text.substr(0, first));

  HeaderReader header;
  std::string_view rows;
  bool has_rows = false;
  bool complete = false;
  for (size_t pos = first + 1;;) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (header.feed(text.substr(pos, end - pos))) {
      complete = true;
      // Trailing line feeds are gone, so a line feed here starts a row.
      if (lf != std::string_view::npos) {
        rows = text.substr(lf + 1);
        has_rows = true;
      }
      break;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  if (!complete) throw py::ValueError("records: not found");

  // One pass finds every row's end; the count is checked before any row is read.
  std::vector<size_t> ends;
  if (has_rows) {
    for (size_t pos = 0;;) {
      const void* lf = std::memchr(rows.data() + pos, '\n', rows.size() - pos);
      if (!lf) break;
      pos = static_cast<size_t>(static_cast<const char*>(lf) - rows.data());
      ends.push_back(pos++);
    }
    ends.push_back(rows.size());
  }
  const uint64_t found = ends.size();
  const uint64_t declared = header.header().record_count;
  if (found != declared) {
    std::string m = "Record count mismatch: declared ";
    text::append_u64(m, declared);
    m += ", found ";
    text::append_u64(m, found);
    throw py::ValueError(std::move(m));
  }

  Ref list = py::new_list(static_cast<Py_ssize_t>(found));
  const MetaColumns meta(header.header().meta_fields);
  RowReader reader(meta);
  size_t start = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::string_view line = rows.substr(start, ends[i] - start);
    start = ends[i] + 1;
    if (line.empty()) {
      std::string m = "Blank line at data row ";
      text::append_u64(m, i + 1);
      throw py::ValueError(std::move(m));
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), read_row(reader, line, i + 1).release());
  }
  return {std::move(list), header.header()};
}

Ref decode_agent_stream(PyObject* lines) {
  enum class Phase { Magic, Header, Rows };
  Phase phase = Phase::Magic;
  HeaderReader header;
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
        check_magic(line);
        phase = Phase::Header;
        break;
      case Phase::Header:
        if (!header.feed(line)) break;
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
