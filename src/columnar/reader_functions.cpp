// Python-facing readers of the columnar forms, the LLM form and the windowed encoding.
#include "columnar/binary_reader.hpp"
#include "columnar/llm_reader.hpp"
#include "columnar/llm_writer.hpp"
#include "columnar/text_reader.hpp"
#include "columnar/windowed.hpp"
#include "py/binding.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

using py::Ref;

// Each wrapper forwards to the columnar function of the same name, giving it a signature the
// bindings below can take.
Ref decode_text_records(std::string_view text) { return columnar::decode_text_records(text); }

Ref decode_binary_records(std::string_view data) { return columnar::decode_binary_records(data); }

// The writer returns a std::string, which is turned into a Python str here.
Ref encode_keldo_llm(PyObject* data) { return py::new_str(columnar::encode_llm_records(data)); }

Ref decode_keldo_llm(std::string_view text) { return columnar::decode_llm_records(text); }

Ref encode_binary_stream_chunked(PyObject* data, uint64_t window_size, uint64_t pool_size_limit) {
  return columnar::encode_binary_windows(data, window_size, pool_size_limit);
}

// Bindings give each function its Python name and argument names.
inline constexpr auto decode_text_records_fn =
    py::fn<&decode_text_records>("decode_text_records_native", py::arg<py::Str>("text"));
inline constexpr auto decode_binary_records_fn =
    py::fn<&decode_binary_records>("decode_binary_records_native", py::arg<py::Bytes>("data"));
inline constexpr auto encode_keldo_llm_fn =
    py::fn<&encode_keldo_llm>("encode_keldo_llm_native", py::arg<py::List>("data"));
inline constexpr auto decode_keldo_llm_fn =
    py::fn<&decode_keldo_llm>("decode_keldo_llm_native", py::arg<py::Str>("text"));
// window_size defaults to 1000 records per window and pool_size_limit to 64.
inline constexpr auto encode_binary_stream_chunked_fn = py::fn<&encode_binary_stream_chunked>(
    "encode_binary_stream_chunked", py::arg<py::List>("data"), py::arg<py::U64>("window_size", 1000),
    py::arg<py::U64>("pool_size_limit", 64));

}  // namespace

// The method definitions of the five bindings, in a fixed order, for the module to register.
std::vector<PyMethodDef*> columnar_reader_functions() {
  return {
      py::function_def<decode_text_records_fn>(),
      py::function_def<decode_binary_records_fn>(),
      py::function_def<encode_keldo_llm_fn>(),
      py::function_def<decode_keldo_llm_fn>(),
      py::function_def<encode_binary_stream_chunked_fn>(),
  };
}

}  // namespace keldo
