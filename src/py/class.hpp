// Heap classes holding native data only, guarded by a borrow flag.
//
// A class is a C++ type T, which may have
//   uint64_t length() const;              // the __len__ slot
//   Ref repr() const;                     // the __repr__ slot
// and a specialization of ClassSpec<T> beside the glue that registers it.
#pragma once

#include <memory>
#include <vector>

#include "py/binding.hpp"

namespace keldo::py {

// What the host sees of a class T:
//   static constexpr const char* name;
//   static constexpr auto& constructor;   // a py::fn whose body returns std::unique_ptr<T>
//   static std::vector<PyMethodDef> methods();  // built with py::method_def<T, M>()
template <class T>
struct ClassSpec;

// Reading calls count up, a changing call holds -1; restored on every exit.
class Borrow {
 public:
  Borrow(int64_t& flag, Access access) : flag_(flag), access_(access) {
    if (access == Access::Change) {
      if (flag != 0) throw RuntimeError("Already borrowed");
      flag = -1;
    } else {
      if (flag == -1) throw RuntimeError("Already mutably borrowed");
      ++flag;
    }
  }
  ~Borrow() {
    if (access_ == Access::Change) {
      flag_ = 0;
    } else {
      --flag_;
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  int64_t& flag_;
  Access access_;
};

template <class T>
struct Instance {
  PyObject_HEAD int64_t borrow;
  T* data;
};

template <class T>
struct ClassSlot {
  static inline PyObject* type = nullptr;
};

template <class T>
Instance<T>& receiver(PyObject* self) {
  PyObject* type = ClassSlot<T>::type;
  if (!type || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)))
    throw_downcast(self, ClassSpec<T>::name);
  auto& inst = *reinterpret_cast<Instance<T>*>(self);
  // Only the class's own constructor makes instances; this guards the invariant.
  if (!inst.data) throw InternalFailure{std::string(ClassSpec<T>::name) + " instance without native data"};
  return inst;
}

template <class T, const auto& M>
PyObject* method_call(PyObject* self, PyObject* const* args, Py_ssize_t given, PyObject* kwnames) {
  using C = Compiled<M>;
  return guarded([&] {
    std::array<Ref, C::count> slots;
    match_arguments(C::signature(ClassSpec<T>::name, false), args, given, kwnames, slots.data());
    Instance<T>& inst = receiver<T>(self);
    Ref keep = Ref::borrow(self);
    Borrow borrow(inst.borrow, M.access);
    auto values = C::convert_all(slots.data());
    return std::apply([&](auto&&... v) { return C::Traits::body(*inst.data, std::move(v)...); },
                      std::move(values));
  });
}

template <class T, const auto& M>
PyObject* method_call_noargs(PyObject* self, PyObject*) {
  using C = Compiled<M>;
  return guarded([&] {
    Instance<T>& inst = receiver<T>(self);
    Ref keep = Ref::borrow(self);
    Borrow borrow(inst.borrow, M.access);
    return C::Traits::body(*inst.data);
  });
}

template <class T, const auto& M>
PyMethodDef method_def() {
  using C = Compiled<M>;
  static const std::string doc = make_docstring(M.name, true, C::params_text(), M.description);
  PyMethodDef d{};
  d.ml_name = M.name;
  d.ml_doc = doc.c_str();
  if constexpr (C::count == 0) {
    d.ml_meth = &method_call_noargs<T, M>;
    d.ml_flags = METH_NOARGS;
  } else {
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_call<T, M>));
    d.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  }
  return d;
}

template <class T>
PyObject* class_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using C = Compiled<ClassSpec<T>::constructor>;
  return guarded([&] {
    std::array<Ref, C::count> slots;
    match_arguments(C::signature(ClassSpec<T>::name, true), args, kwargs, slots.data());
    std::unique_ptr<T> data = std::apply(C::Traits::body, C::convert_all(slots.data()));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref obj = check(alloc(type, 0));
    auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
    inst->borrow = 0;
    inst->data = data.release();
    return obj;
  });
}

template <class T>
void class_dealloc(PyObject* self) {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  delete inst->data;
  inst->data = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

template <class T>
Py_ssize_t class_length(PyObject* self) {
  try {
    Instance<T>& inst = receiver<T>(self);
    Borrow borrow(inst.borrow, Access::Read);
    uint64_t n = inst.data->length();
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX))
      throw OverflowError("cannot fit 'int' into an index-sized integer");
    return static_cast<Py_ssize_t>(n);
  } catch (...) {
    set_exception_from_current();
    return -1;
  }
}

template <class T>
PyObject* class_repr(PyObject* self) {
  return guarded([&] {
    Instance<T>& inst = receiver<T>(self);
    Borrow borrow(inst.borrow, Access::Read);
    return inst.data->repr();
  });
}

template <class T>
concept HasLength = requires(const T& t) { t.length(); };
template <class T>
concept HasRepr = requires(const T& t) { t.repr(); };

// The class object, built on first use and kept for the life of the process.
template <class T>
PyObject* class_object() {
  if (ClassSlot<T>::type) return ClassSlot<T>::type;
  using C = Compiled<ClassSpec<T>::constructor>;
  static const std::string full_name = std::string("builtins.") + ClassSpec<T>::name;
  static const std::string doc = make_docstring(ClassSpec<T>::name, false, C::params_text(), nullptr);
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> m = ClassSpec<T>::methods();
    m.push_back(PyMethodDef{});
    return m;
  }();
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(&class_new<T>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&class_dealloc<T>)},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_methods, methods.data()},
  };
  if constexpr (HasLength<T>) {
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&class_length<T>)});
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&class_length<T>)});
  }
  if constexpr (HasRepr<T>) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&class_repr<T>)});
  slots.push_back({0, nullptr});
  // Immutable, so that no replaced __new__ can make an instance without native data.
  PyType_Spec spec{full_name.c_str(), static_cast<int>(sizeof(Instance<T>)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw PythonError{};
  // A second builder keeps the stored object and drops its own.
  if (ClassSlot<T>::type) {
    Py_DECREF(type);
  } else {
    ClassSlot<T>::type = type;
  }
  return ClassSlot<T>::type;
}

}  // namespace keldo::py
