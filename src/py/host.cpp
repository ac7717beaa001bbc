/*
 * Helpers that carry values and failures between native code and the host. The attribute names are
 * interned on the first call to names(), and type_qualname supplies the type text for both the
 * downcast message and exception_display. set_exception_from_current turns each kind of thrown
 * failure into a host exception, and it creates the internal-failure class only when that class is
 * first needed. On platforms whose wchar_t is 32 bits, short non-ASCII texts are decoded here into
 * code points, while invalid bytes are always left to the host's decoder. The constructors pass
 * host results through check, so a null from the host becomes PythonError.
 */
#include "py/host.hpp"

#include <array>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>

#include "text/byte_scan.hpp"

namespace keldo::py {

namespace {

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  // Only fails when the process is out of memory at start-up.
  if (!o) Py_FatalError("_keldo_native: cannot create attribute names");
  return o;
}

Ref message_str(std::string_view m) {
  // "replace" lets a message with invalid UTF-8 still become a str; a null result leaves the
  // host's error set and PyErr_SetObject is skipped.
  return Ref(PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace"));
}

void set_error(PyObject* type, std::string_view message) {
  Ref msg = message_str(message);
  if (msg) PyErr_SetObject(type, msg.get());
}

// Set by the first successful internal_failure_type call and kept for the process; it stays null
// after a failed creation, so the next call tries again.
PyObject* g_internal_failure = nullptr;

}  // namespace

const Names& names() {
  static const Names n{intern("__all__"), intern("__name__"), intern("__qualname__"), intern("__module__"),
                       intern("__bool__")};
  return n;
}

std::string type_qualname(PyObject* type) {
  Ref q(PyObject_GetAttr(type, names().qualname));
  if (q && PyUnicode_Check(q.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(q.get(), &n);
    if (s) return std::string(s, static_cast<size_t>(n));
  }
  // Clears any error from the attribute read or the encoding, so the fallback name returns with
  // nothing pending; when the attribute was simply not a str, nothing was set and the clear does
  // nothing.
  PyErr_Clear();
  return "<failed to extract type name>";
}

std::string downcast_text(PyObject* obj, std::string_view expected) {
  std::string out = "'";
  out += type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  out += "' object cannot be converted to '";
  out += expected;
  out += "'";
  return out;
}

void throw_downcast(PyObject* obj, std::string_view expected) {
  throw TypeError(downcast_text(obj, expected));
}

std::string exception_display(PyObject* exc) {
  std::string out = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  out += ": ";
  Ref text(PyObject_Str(exc));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (s) {
    out.append(s, static_cast<size_t>(n));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

PyObject* internal_failure_type() noexcept {
  if (!g_internal_failure) {
    // A null result leaves the creation error set, and the internal lambda then sets nothing over
    // it.
    g_internal_failure = PyErr_NewException("_keldo_native.InternalFailure", PyExc_BaseException, nullptr);
  }
  return g_internal_failure;
}

void set_exception_from_current() noexcept {
  auto internal = [](std::string_view m) {
    PyObject* t = internal_failure_type();
    if (t) set_error(t, m);
  };
  try {
    // Rethrows the failure under handling so that the catch order picks its kind; std::bad_alloc
    // and std::invalid_argument must come before std::exception, which would otherwise take them.
    throw;
  } catch (const PythonError&) {
    // The host exception should already be set; only its absence counts as a broken invariant.
    if (!PyErr_Occurred()) internal("internal failure: error reported without an exception");
  } catch (const Error& e) {
    set_error(e.type, e.message);
  } catch (const InternalFailure& f) {
    internal(f.message.empty() ? "internal failure" : f.message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::invalid_argument& e) {
    // The host-free core's refusal of an input it cannot write.
    set_error(PyExc_ValueError, e.what());
  } catch (const std::exception& e) {
    internal(e.what());
  } catch (...) {
    internal("internal failure");
  }
}

bool utf8_equals(PyObject* str, std::string_view bytes) noexcept {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(s, static_cast<size_t>(n)) == bytes;
}

void append_utf8_replacing_surrogates(std::string& out, PyObject* str, size_t per_surrogate) {
  // Only lone surrogates stop UTF-8; "surrogatepass" writes them as bytes
  // that the replacement finds.
  Ref bytes = check(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  text::append_replacing_surrogates(out, {data, static_cast<size_t>(size)}, per_surrogate);
}

namespace {

// The str of the code points decoded into wide, from one byte a character
// where Latin-1 holds them: the host then copies the bytes into a str of
// that size, with no second look at each code point.
PyObject* wide_str(const wchar_t* wide, size_t count, bool latin1) noexcept {
  if (latin1) {
    char narrow[kShortText];
    for (size_t i = 0; i < count; ++i) narrow[i] = static_cast<char>(wide[i]);
    return PyUnicode_DecodeLatin1(narrow, static_cast<Py_ssize_t>(count), nullptr);
  }
  return PyUnicode_FromWideChar(wide, static_cast<Py_ssize_t>(count));
}

}  // namespace

PyObject* short_text_str(std::string_view s) noexcept {
  const size_t n = s.size();
  // With a 16-bit wchar_t every text goes straight to the host's decoder below.
  if constexpr (sizeof(wchar_t) == 4) {
    // Past a few dozen bytes the host's decoder, which takes ASCII runs a
    // word at a time, does better on a text that is mostly ASCII.
    if (n <= kDenseText || 2 * text::count_non_ascii(s.data(), n) >= n) {
      wchar_t wide[kShortText];
      bool latin1 = false;
      // A successful two-byte decode yields exactly n / 2 code points; otherwise the general
      // decoder runs on a copy with four zero bytes after the text.
      if (text::decode_two_byte_short(s.data(), n, reinterpret_cast<uint32_t*>(wide), latin1))
        return wide_str(wide, n / 2, latin1);
      unsigned char bytes[kShortText + 4];
      text::copy_short(reinterpret_cast<char*>(bytes), s.data(), n);
      std::memset(bytes + n, 0, 4);
      const size_t count = text::decode_utf8_padded(bytes, n, wide, latin1);
      // kNotUtf8 marks invalid bytes; falling through lets the host raise its own
      // UnicodeDecodeError.
      if (count != text::kNotUtf8) return wide_str(wide, count, latin1);
    }
  }
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(n), nullptr);
}

Ref new_bytes(std::string_view s) {
  return check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref new_int(int64_t v) { return check(PyLong_FromLongLong(v)); }
Ref new_uint(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref new_float(double v) { return check(PyFloat_FromDouble(v)); }
// Borrowing a singleton gives a new reference without allocating, so nothing here can fail.
Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref new_list(Py_ssize_t n) { return check(PyList_New(n)); }
Ref new_dict() { return check(PyDict_New()); }
Ref none() { return Ref::borrow(Py_None); }

PyObject* interned(std::string_view s) {
  // new_str throws PythonError on failure; interning may replace o with an equal str that already
  // exists, releasing the new one's reference.
  PyObject* o = new_str(s).release();
  PyUnicode_InternInPlace(&o);
  return o;
}

void list_append(PyObject* list, PyObject* item) { check_status(PyList_Append(list, item)); }
Ref list_copy(PyObject* list) {
  Ref out = new_list(0);
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    const Ref item = Ref::borrow(PyList_GetItem(list, i));
    list_append(out.get(), item.get());
  }
  return out;
}
FetchedError fetch_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // After the fetch the interpreter holds no error; with none pending, all three stay null.
  PyErr_NormalizeException(&type, &value, &trace);
  return {Ref(type), Ref(value), Ref(trace)};
}
void dict_set(PyObject* d, const char* key, PyObject* value) {
  // The host builds a temporary str key from the C string, and the dict keeps its own references
  // to the key and the value.
  check_status(PyDict_SetItemString(d, key, value));
}

}  // namespace keldo::py
