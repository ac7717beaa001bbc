/*
 * Splits a host list of dicts into windows of window_size records, builds a column store for each
 * window alone, and encodes each store as one binary payload. The payloads come back as a host
 * list of bytes. An empty list gives a list holding just the magic bytes.
 */
#include "columnar/host/windowed.hpp"

#include <algorithm>
#include <vector>

#include "columnar/binary_writer.hpp"
#include "columnar/host/store.hpp"
#include "columnar/scratch.hpp"
#include "py/host.hpp"

namespace keldo::columnar {

py::Ref encode_binary_windows(PyObject* list, uint64_t window_size, uint64_t pool_size_limit) {
  const auto n = static_cast<uint64_t>(PyList_Size(list));
  if (n == 0) {
    py::Ref out = py::new_list(1);
    py::list_set(out.get(), 0, py::new_bytes(kBinaryMagic));
    return out;
  }
  // A window size of 0 is read as 1, so the division below never divides by zero.
  const uint64_t size = window_size == 0 ? 1 : window_size;
  // Written so that no size, however large, wraps round to zero windows.
  const uint64_t windows = n / size + (n % size != 0);
  std::vector<py::Ref> payloads;
  payloads.reserve(static_cast<size_t>(windows));
  for (uint64_t w = 0; w < windows; ++w) {
    const uint64_t begin = w * size;
    // The last window takes the remainder: n = 10 and size = 4 give the windows [0,4), [4,8) and
    // [8,10).
    const uint64_t end = begin + std::min(size, n - begin);
    ColumnStore store = columns_from_window(list, static_cast<size_t>(begin), static_cast<size_t>(end));
    std::string payload = encode_binary_columns(store, static_cast<size_t>(end - begin), pool_size_limit);
    // The store's buffers go back to the pools before the next window is built.
    scratch::give(std::move(store));
    payloads.push_back(py::new_bytes(payload));
    scratch::give(std::move(payload));
  }
  return py::list_of(std::move(payloads));
}

}  // namespace keldo::columnar
