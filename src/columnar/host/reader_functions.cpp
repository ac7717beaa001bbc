// Python-facing readers of the columnar forms, the LLM form and the windowed encoding.
#include <string>

#include "columnar/host/binary_reader.hpp"
#include "columnar/host/llm_reader.hpp"
#include "columnar/host/llm_writer.hpp"
#include "columnar/host/text_reader.hpp"
#include "columnar/host/windowed.hpp"
#include "py/binding.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

using py::Ref;

Ref decode_text_records(std::string_view text) { return columnar::decode_text_records(text); }

Ref decode_binary_records(std::string_view data) { return columnar::decode_binary_records(data); }

// The text buffer of the last call is kept for the next one, so that a
// writer called in a loop does not map fresh pages for every text. A call
// from host code run by the writer itself finds the spare taken and makes its own.
Ref encode_keldo_llm(PyObject* data) {
  static thread_local std::string spare;
  std::string out = std::move(spare);
  spare = std::string();
  columnar::encode_llm_records(data, out);
  Ref text = py::new_str(out);
  if (out.capacity() <= (size_t{16} << 20)) spare = std::move(out);
  return text;
}

Ref decode_keldo_llm(std::string_view text) { return columnar::decode_llm_records(text); }

Ref encode_binary_stream_chunked(PyObject* data, uint64_t window_size, uint64_t pool_size_limit) {
  return columnar::encode_binary_windows(data, window_size, pool_size_limit);
}

inline constexpr auto decode_text_records_fn =
    py::fn<&decode_text_records>("decode_text_records_native", py::arg<py::Str>("text"));
inline constexpr auto decode_binary_records_fn =
    py::fn<&decode_binary_records>("decode_binary_records_native", py::arg<py::Bytes>("data"));
inline constexpr auto encode_keldo_llm_fn =
    py::fn<&encode_keldo_llm>("encode_keldo_llm_native", py::arg<py::List>("data"));
inline constexpr auto decode_keldo_llm_fn =
    py::fn<&decode_keldo_llm>("decode_keldo_llm_native", py::arg<py::Str>("text"));
inline constexpr auto encode_binary_stream_chunked_fn = py::fn<&encode_binary_stream_chunked>(
    "encode_binary_stream_chunked", py::arg<py::List>("data"), py::arg<py::U64>("window_size", 1000),
    py::arg<py::U64>("pool_size_limit", 64));

}  // namespace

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
