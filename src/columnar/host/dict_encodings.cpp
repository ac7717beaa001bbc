/*
 * Builds the dict classes' encodings from a host list of dicts, and compresses their binary
 * through the host's zlib module. Compression at the cache level is stored in the encodings after
 * the first request. Other levels are compressed again on each call.
 */
#include "columnar/host/dict_encodings.hpp"

#include "columnar/host/store.hpp"
#include "py/host.hpp"

namespace keldo::columnar {

DictEncodings build_dict_encodings(PyObject* list, uint64_t pool_size_limit) {
  // A negative size means the host raised, for example because the argument is not a list. That
  // error is rethrown as it stands.
  const Py_ssize_t length = PyList_Size(list);
  if (length < 0) throw py::PythonError{};
  const size_t records = static_cast<size_t>(length);
  // An empty list skips column extraction and encodes an empty store with zero records.
  if (records == 0) return encode_dict_columns(ColumnStore(), 0, pool_size_limit);
  return encode_dict_columns(columns_from_dicts(list), records, pool_size_limit);
}

std::string_view cached_zlib_binary(DictEncodings& encodings) {
  // A failed compression leaves the cache empty, so the next request retries.
  if (!encodings.zlib_cache)
    encodings.zlib_cache = host_zlib_compress(encodings.pooled_binary, encodings.cache_level);
  return *encodings.zlib_cache;
}

std::string host_zlib_compress(std::string_view data, uint32_t level) {
  using py::check;
  using py::Ref;
  // Imported on every call, so a replaced module or function is honoured.
  Ref zlib = check(PyImport_ImportModule("zlib"));
  Ref compress = check(PyObject_GetAttrString(zlib.get(), "compress"));
  Ref input = py::new_bytes(data);
  Ref level_object = check(PyLong_FromUnsignedLong(level));
  Ref result = check(PyObject_CallFunctionObjArgs(compress.get(), input.get(), level_object.get(), nullptr));
  // zlib.compress may be replaced on the host, so the result's type is checked before its buffer
  // is read.
  if (!PyBytes_Check(result.get())) py::throw_downcast(result.get(), "bytes");
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  py::check_status(PyBytes_AsStringAndSize(result.get(), &bytes, &size));
  // Copies the bytes out, since the buffer belongs to the result object, which is released on
  // return.
  return std::string(bytes, static_cast<size_t>(size));
}

}  // namespace keldo::columnar
