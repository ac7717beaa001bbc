// Python-facing readers of the columnar forms and the LLM form.
#include "columnar/host/binary_reader.hpp"
#include "columnar/host/llm_reader.hpp"
#include "columnar/host/text_reader.hpp"
#include "py/binding.hpp"
#include "py/collector_pause.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

using py::Ref;

Ref decode_text_records(std::string_view text) { return columnar::decode_text_records(text); }

Ref decode_binary_records(std::string_view data) { return columnar::decode_binary_records(data); }

// The LLM form holds nested lists and dicts, which the host tracks for its
// cycle collector; the other two forms read flat records.
Ref decode_keldo_llm(std::string_view text) {
  py::CollectorPause pause;
  return columnar::decode_llm_records(text);
}

inline constexpr auto decode_text_records_fn =
    py::fn<&decode_text_records>("decode_text_records_native", py::arg<py::Str>("text"));
inline constexpr auto decode_binary_records_fn =
    py::fn<&decode_binary_records>("decode_binary_records_native", py::arg<py::Bytes>("data"));
inline constexpr auto decode_keldo_llm_fn =
    py::fn<&decode_keldo_llm>("decode_keldo_llm_native", py::arg<py::Str>("text"));

}  // namespace

std::vector<PyMethodDef*> columnar_reader_functions() {
  return {
      py::function_def<decode_text_records_fn>(),
      py::function_def<decode_binary_records_fn>(),
      py::function_def<decode_keldo_llm_fn>(),
  };
}

}  // namespace keldo
