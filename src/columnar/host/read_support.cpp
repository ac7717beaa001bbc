/*
 * Builds record dicts by copying one dict of None-valued keys, and describes the first malformed
 * UTF-8 sequence in a byte string.
 */
#include "columnar/host/read_support.hpp"

#include "py/host.hpp"

namespace keldo::columnar {

RecordTemplate::RecordTemplate(const std::vector<PyObject*>& keys) : keys_(py::new_dict()) {
  // A repeated key overwrites its own entry, so it keeps its first place.
  for (PyObject* k : keys) py::dict_set(keys_.get(), k, Py_None);
}

py::Ref RecordTemplate::make() const { return py::check(PyDict_Copy(keys_.get())); }

std::string utf8_error_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  auto invalid = [](size_t length, size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(at);
  };
  auto incomplete = [](size_t at) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  };
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    // lo and hi bound the second byte: E0 and F0 raise lo to refuse overlong forms, ED lowers hi
    // to refuse surrogates, and F4 caps code points at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return invalid(1, i);
    }
    if (i + 1 >= n) return incomplete(i);
    // A bad second byte reports one byte: E0 80 gives a sequence of 1 bytes.
    if (p[i + 1] < lo || p[i + 1] > hi) return invalid(1, i);
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      // Bytes i..i+k-1 formed a valid start, so k is reported: E2 82 41 gives 2 bytes.
      if (!continuation(p[i + k])) return invalid(k, i);
    }
    i += width;
  }
  return {};
}

}  // namespace keldo::columnar
