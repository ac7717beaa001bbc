/*
 * Checks a payload text by parsing it into record dicts and running the core's record rules over
 * them row by row, stopping at the first issue. validation_result turns that outcome into the
 * host's (ok, detail) pair. The detail is a message string, or, in structured form, a
 * ValidationError object or None.
 */
#include "flat/validate.hpp"

#include <string>

#include "flat/lenient_values.hpp"
#include "flat/payload.hpp"
#include "py/host.hpp"
#include "text/reserved.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

// The text an enumerated field is checked by: a str's text, "T" or "F" for a
// bool, and "" for anything else.
std::string_view enum_text(PyObject* v) {
  if (v == Py_True) return text::kTrueToken;
  if (v == Py_False) return text::kFalseToken;
  return text_or_empty(v);
}

std::optional<agent::ValidationIssue> validate_records(PyObject* records) {
  const HostKeys& k = host_keys();
  agent::RecordRules rules(agent::EmptyTextMessage::Detailed);
  // The reader's own dicts: nothing else holds them, and their values are
  // the reader's objects, so the texts viewed stay valid for the whole run.
  for (Py_ssize_t i = 0; i < PyList_Size(records); ++i) {
    PyObject* d = PyList_GetItem(records, i);
    // Rows are counted from 1, so the first dict in the list is row 1.
    const uint64_t row = static_cast<uint64_t>(i) + 1;
    const Ref type = lookup(d, k.type);
    const Ref id = lookup(d, k.id);
    const Ref thread = lookup(d, k.thread_id);
    const Ref step = lookup(d, k.step);
    const agent::RecordType t = agent::record_type_from_name(text_or_empty(type.get()));
    // A step that is missing or is not an integer is checked as 0.
    if (auto found = rules.check(row, t, text_or_empty(thread.get()), text_or_empty(id.get()),
                                 integer_value(step.get()).value_or(0))) {
      return found;
    }
    // The rules see every row first; only a known type goes on to the check of its enumerated
    // field.
    if (!agent::is_record_type(t)) continue;
    const agent::EnumField* field = agent::enum_field_of(t);
    if (!field) continue;
    const Ref value = lookup(d, k.field(t, field->position));
    const std::string_view v = enum_text(value.get());
    // An absent value gives the empty text through enum_text and passes, as do the null token and
    // any allowed value.
    if (v.empty() || v == text::kNullToken || field->allows(v)) continue;
    return agent::enum_value_issue(row, *field, v, "/", "/");
  }
  return rules.finish();
}

Ref optional_str(const std::optional<std::string>& s) { return s ? py::new_str(*s) : py::none(); }

}  // namespace

std::optional<agent::ValidationIssue> validate_payload_text(std::string_view text) {
  ParsedPayload parsed;
  try {
    parsed = parse_agent_payload(text);
  } catch (const py::Error& e) {
    agent::ValidationIssue issue;
    issue.message = py::type_qualname(e.type) + ": " + e.message;
    issue.suggestion = "Check payload structure and header lines";
    return issue;
  }
  return validate_records(parsed.records.get());
}

Ref validation_result(const std::optional<agent::ValidationIssue>& issue, bool structured) {
  Ref detail;
  if (!issue) {
    // Without an issue, the detail is None in structured form and the empty string otherwise.
    detail = structured ? py::none() : py::new_str({});
  } else if (!structured) {
    detail = py::new_str(issue->message);
  } else {
    // The module and its class are looked up again on every structured call that has an issue.
    Ref module = py::check(PyImport_ImportModule("keldo.core._agent"));
    Ref cls = py::check(PyObject_GetAttrString(module.get(), "ValidationError"));
    Ref message = py::new_str(issue->message);
    Ref row = issue->row ? py::new_uint(*issue->row) : py::none();
    Ref field = optional_str(issue->field);
    Ref expected = optional_str(issue->expected);
    Ref got = optional_str(issue->got);
    Ref hint = optional_str(issue->suggestion);
    detail = py::check(PyObject_CallFunctionObjArgs(cls.get(), message.get(), row.get(), field.get(),
                                                    expected.get(), got.get(), hint.get(), nullptr));
  }
  Ref pair = py::check(PyTuple_New(2));
  // PyTuple_SetItem takes over the reference it is given, which is why each Ref is released into
  // it.
  PyTuple_SetItem(pair.get(), 0, py::new_bool(!issue).release());
  PyTuple_SetItem(pair.get(), 1, detail.release());
  return pair;
}

}  // namespace keldo::flat
