// The one owning handle for host objects, and the typed failures that bodies
// throw and the call trampolines turn into host exceptions.
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace keldo::py {

// Move-only owner of one strong reference.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }

  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    Py_XDECREF(p);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The host's exception is already set; the trampoline only has to return.
struct PythonError {};

// A failure with a fixed host exception type and a message.
struct Error {
  PyObject* type;
  std::string message;
};

inline Error ValueError(std::string m) { return {PyExc_ValueError, std::move(m)}; }
inline Error TypeError(std::string m) { return {PyExc_TypeError, std::move(m)}; }
inline Error RuntimeError(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
inline Error OverflowError(std::string m) { return {PyExc_OverflowError, std::move(m)}; }

// A broken invariant: raised as the module's internal-failure exception.
struct InternalFailure {
  std::string message;
};

// Throws PythonError when p is null (the host set an exception), else owns p.
inline Ref check(PyObject* p) {
  if (!p) throw PythonError{};
  return Ref(p);
}

inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

}  // namespace keldo::py
