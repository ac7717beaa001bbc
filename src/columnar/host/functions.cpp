// Python-facing writers of the columnar family: the text and binary forms, the
// LLM form and the windowed encoding.
#include "columnar/binary_writer.hpp"
#include "columnar/host/llm_writer.hpp"
#include "columnar/host/store.hpp"
#include "columnar/host/windowed.hpp"
#include "columnar/scratch.hpp"
#include "columnar/text_writer.hpp"
#include "py/binding.hpp"
#include "py/registry.hpp"

namespace keldo {
namespace {

using py::Ref;

// Builds the columns, encodes them and copies the output into bytes. The store and the output
// buffer then go back to scratch for reuse.
Ref encode_binary_records(PyObject* data, uint64_t pool_size_limit) {
  const size_t records = static_cast<size_t>(PyList_Size(data));
  // An empty list encodes as the bare magic. decode_binary_records reads that back as an empty
  // list, since no block follows.
  if (records == 0) return py::new_bytes(columnar::kBinaryMagic);
  columnar::ColumnStore store = columnar::columns_from_dicts(data);
  std::string out = columnar::encode_binary_columns(store, records, pool_size_limit);
  columnar::scratch::give(std::move(store));
  Ref result = py::new_bytes(out);
  // The buffer is handed over only after the bytes object has been made from it.
  columnar::scratch::give(std::move(out));
  return result;
}

Ref encode_text_records(PyObject* data, uint64_t pool_size_limit) {
  const size_t records = static_cast<size_t>(PyList_Size(data));
  // An empty list gives an empty str, with no header of any kind.
  if (records == 0) return py::new_str("");
  columnar::ColumnStore store = columnar::columns_from_dicts(data);
  std::string out = columnar::encode_text_columns(store, records, pool_size_limit);
  columnar::scratch::give(std::move(store));
  Ref result = py::new_str(out);
  columnar::scratch::give(std::move(out));
  return result;
}

Ref encode_keldo_llm(PyObject* data) { return columnar::encode_llm_str(data); }

Ref encode_binary_stream_chunked(PyObject* data, uint64_t window_size, uint64_t pool_size_limit) {
  return columnar::encode_binary_windows(data, window_size, pool_size_limit);
}

inline constexpr auto encode_binary_records_fn = py::fn<&encode_binary_records>(
    "encode_binary_records_native", py::arg<py::List>("data"), py::arg<py::U64>("pool_size_limit", 64));
inline constexpr auto encode_text_records_fn = py::fn<&encode_text_records>(
    "encode_text_records_native", py::arg<py::List>("data"), py::arg<py::U64>("pool_size_limit", 64));
inline constexpr auto encode_keldo_llm_fn =
    py::fn<&encode_keldo_llm>("encode_keldo_llm_native", py::arg<py::List>("data"));
inline constexpr auto encode_binary_stream_chunked_fn = py::fn<&encode_binary_stream_chunked>(
    "encode_binary_stream_chunked", py::arg<py::List>("data"), py::arg<py::U64>("window_size", 1000),
    py::arg<py::U64>("pool_size_limit", 64));

}  // namespace

// The module-level writers, with the names and default arguments set in the bindings above.
std::vector<PyMethodDef*> columnar_functions() {
  return {
      py::function_def<encode_binary_records_fn>(),
      py::function_def<encode_text_records_fn>(),
      py::function_def<encode_keldo_llm_fn>(),
      py::function_def<encode_binary_stream_chunked_fn>(),
  };
}

}  // namespace keldo
