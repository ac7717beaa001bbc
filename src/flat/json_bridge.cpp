/*
 * Bridges JSON text and agent payloads through the host's json module. loads must yield a list,
 * which is written as a payload. A payload's parsed records are dumped back with non-ASCII
 * characters kept. compare_sizes writes the payload and measures both texts in UTF-8 bytes.
 */
#include "flat/json_bridge.hpp"

#include "flat/payload.hpp"
#include "py/host.hpp"

namespace keldo::flat {
namespace {

using py::Ref;

Ref json_function(const char* name) {
  // The module is imported on each call; nothing is cached.
  Ref json = py::check(PyImport_ImportModule("json"));
  return py::check(PyObject_GetAttrString(json.get(), name));
}

}  // namespace

PayloadText json_to_agent_payload(PyObject* json_str, std::optional<std::string_view> thread_id,
                                  std::optional<uint64_t> context_window) {
  Ref loads = json_function("loads");
  Ref records = py::check(PyObject_CallFunctionObjArgs(loads.get(), json_str, nullptr));
  if (!PyList_Check(records.get())) py::throw_downcast(records.get(), "list");
  PayloadOptions options;
  options.thread_id = thread_id;
  if (context_window) options.context_window = ContextWindow::from_unsigned(*context_window);
  return write_agent_payload(records.get(), options);
}

Ref agent_payload_to_json(std::string_view payload, bool pretty) {
  ParsedPayload parsed = parse_agent_payload(payload);
  Ref dumps = json_function("dumps");
  Ref args = py::check(PyTuple_Pack(1, parsed.records.get()));
  Ref kwargs = py::new_dict();
  if (pretty) {
    Ref indent = py::new_int(2);
    py::dict_set(kwargs.get(), "indent", indent.get());
  }
  // ensure_ascii=False keeps non-ASCII characters as they are rather than escaping them.
  py::dict_set(kwargs.get(), "ensure_ascii", Py_False);
  Ref text = py::check(PyObject_Call(dumps.get(), args.get(), kwargs.get()));
  // A replaced dumps that returns a non-str is refused with TypeError.
  if (!PyUnicode_Check(text.get())) py::throw_downcast(text.get(), "str");
  return text;
}

Ref compare_sizes(PyObject* json_str) {
  const PayloadText payload = json_to_agent_payload(json_str, std::nullopt, std::nullopt);
  const uint64_t json_bytes = py::utf8(json_str).size();
  const uint64_t keldo_bytes = payload.text().size();
  // The saving is the percentage of JSON bytes avoided: 1000 JSON bytes and 400 payload bytes give
  // 60.0. Empty JSON gives 0.0, and a larger payload gives a negative value.
  const double saving =
      json_bytes == 0 ? 0.0
                      : (1.0 - static_cast<double>(keldo_bytes) / static_cast<double>(json_bytes)) * 100.0;
  Ref a = py::new_uint(json_bytes);
  Ref b = py::new_uint(keldo_bytes);
  Ref c = py::new_float(saving);
  return py::check(PyTuple_Pack(3, a.get(), b.get(), c.get()));
}

}  // namespace keldo::flat
