/*
 * Recovers an agent payload from language-model output. The core sorts the output, and the rebuilt
 * text is returned unchanged when the flat validator passes it. Otherwise each row is read on its
 * own, and the rows that read are written again as a new payload under the last meta line's names.
 * Every failure either raises ValueError in strict mode or returns a one-record error payload.
 */
#include "flat/llm_repair.hpp"

#include <string>
#include <vector>

#include "agent/host/keys.hpp"
#include "agent/llm_parse.hpp"
#include "agent/validate.hpp"
#include "flat/payload.hpp"
#include "flat/rows.hpp"
#include "flat/validate.hpp"
#include "py/host.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

constexpr std::string_view kRepairInvalid = "Repair produced invalid payload";

Ref text_of(const PayloadText& payload) { return py::new_str(payload.text()); }

// The one-record payload of the failure text, written like any other.
Ref error_payload(std::string_view message, std::string_view thread_id) {
  // Built as a plain dict and sent through write_agent_payload with default options, so it has no
  // meta names, window or ids. Its step is 1 and recoverable is False.
  const agent::HostKeys& k = agent::host_keys();
  constexpr agent::RecordType kErr = agent::RecordType::Err;
  Ref record = py::new_dict();
  py::dict_set(record.get(), k.type, k.type_names[static_cast<size_t>(kErr)]);
  py::dict_set(record.get(), k.id, py::new_str(agent::kErrorPayloadId).get());
  py::dict_set(record.get(), k.thread_id, py::new_str(thread_id).get());
  py::dict_set(record.get(), k.step, py::new_int(1).get());
  py::dict_set(record.get(), k.field(kErr, agent::kErrorCodePosition),
               py::new_str(agent::kErrorPayloadCode).get());
  py::dict_set(record.get(), k.field(kErr, agent::kErrorMessagePosition), py::new_str(message).get());
  py::dict_set(record.get(), k.field(kErr, agent::kErrorSourcePosition),
               py::new_str(agent::kErrorPayloadSource).get());
  py::dict_set(record.get(), k.field(kErr, agent::kErrorRecoverablePosition), Py_False);
  Ref records = py::new_list(0);
  py::list_append(records.get(), record.get());
  return text_of(write_agent_payload(records.get(), PayloadOptions{}));
}

// "{type}: {text}" of the host exception being raised, which is cleared.
std::string fetch_exception_display() {
  // With no exception value, only the type name and ": " remain.
  const py::FetchedError e = py::fetch_error();
  if (!e.value) return py::type_qualname(e.type.get()) + ": ";
  return py::exception_display(e.value.get());
}

// The kept rows written again; the failure text when the writer refuses them.
std::optional<PayloadText> write_repaired(PyObject* records, std::optional<std::string_view> thread_id,
                                          std::span<const std::string> meta_names, std::string& failure) {
  PayloadOptions options;
  options.thread_id = thread_id;
  options.meta_names = meta_names;
  // A py::Error carries its own type and message. A PythonError means the host error is set, so
  // its display is fetched and cleared.
  try {
    return write_agent_payload(records, options);
  } catch (const py::Error& e) {
    failure = "Repair failed: " + py::type_qualname(e.type) + ": " + e.message;
  } catch (const py::PythonError&) {
    failure = "Repair failed: " + fetch_exception_display();
  }
  return std::nullopt;
}

}  // namespace

Ref parse_llm_output(std::string_view raw_text, std::optional<std::string_view> thread_id, bool strict) {
  // fail either raises, or builds the error payload with the thread id defaulting to
  // agent::kFallbackThread.
  const auto fail = [&](std::string_view failure) -> Ref {
    if (strict) throw py::ValueError(std::string(failure));
    return error_payload(failure, thread_id.value_or(agent::kFallbackThread));
  };
  const agent::SortedLlmOutput sorted(raw_text);
  if (!sorted.found_magic()) return fail(agent::kNoMagicLineFailure);
  {
    const std::string rebuilt = sorted.rebuild();
    // An empty validation result means the rebuilt text passes.
    if (!validate_payload_text(rebuilt)) return py::new_str(rebuilt);
  }

  // When several meta lines appear, the last one's names are used for both reading and writing.
  const std::vector<std::string> names = sorted.meta_names(agent::MetaLine::Last);
  const MetaColumns meta(names);
  RowReader reader(meta);
  Ref kept = py::new_list(0);
  for (const std::string_view row : sorted.rows()) {
    // Rows that raise py::Error are dropped silently; other exceptions propagate.
    try {
      Ref record = reader.read(row);
      py::list_append(kept.get(), record.get());
    } catch (const py::Error&) {
    }
  }
  // If no row reads, the repair fails.
  if (PyList_Size(kept.get()) == 0) return fail(agent::kRepairFailure);

  std::string failure;
  const std::optional<PayloadText> written = write_repaired(kept.get(), thread_id, names, failure);
  if (!written) return fail(failure);
  // The rewritten text must pass the same validator, or the repair counts as a failure.
  if (validate_payload_text(written->text())) return fail(kRepairInvalid);
  return text_of(*written);
}

}  // namespace keldo::flat
