// Functions and methods declared as data. One declaration gives the argument
// matching, the conversions in declaration order, the text signature and the
// trampoline that maps C++ failures to host exceptions:
//
//   inline constexpr auto encode_fn = py::fn<&encode>(
//       "encode_text_records_native", py::arg<py::List>("data"),
//       py::arg<py::U64>("pool_size_limit", 64));
//
// where `py::Ref encode(PyObject* data, uint64_t pool_size_limit)` is the body.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "py/convert.hpp"

namespace keldo::py {

enum class Default { Required, None, Value };

struct NoneDefault {};
inline constexpr NoneDefault none_default{};

template <class K, Default D>
struct Arg {
  const char* name;
  typename K::default_type value{};
};

template <class K>
constexpr Arg<K, Default::Required> arg(const char* name) {
  return {name, {}};
}
template <class K>
constexpr Arg<K, Default::None> arg(const char* name, NoneDefault) {
  return {name, {}};
}
template <class K, class V>
constexpr Arg<K, Default::Value> arg(const char* name, V v) {
  return {name, static_cast<typename K::default_type>(v)};
}

// What the body receives for a parameter.
template <class K, Default D>
using param_t = std::conditional_t<D == Default::None, std::optional<typename K::type>, typename K::type>;

// The matching data shared by every trampoline.
struct Signature {
  const char* name;
  const char* owner;  // class name for methods and constructors, else null
  bool constructor;
  const char* const* params;
  int count;
  int required;
};

// Fills slots[i] with a new reference for every argument given; throws
// TypeError with the matching texts.
void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* slots);
// The same for the vector calling convention: `given` positional arguments,
// then one value for each name of `kwnames` (a tuple, or null for none).
void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                     Ref* slots);

// Re-raises a failed conversion of parameter `name`, wrapping exactly TypeError.
[[noreturn]] void rethrow_conversion(const char* name);

// "name(a, b=64)\n--\n\n[description]"
std::string make_docstring(const char* name, bool method, const std::string& params, const char* description);

template <class K, Default D>
void append_param(std::string& out, const Arg<K, D>& a) {
  if (!out.empty()) out += ", ";
  out += a.name;
  if constexpr (D == Default::None) {
    out += "=None";
  } else if constexpr (D == Default::Value) {
    out += '=';
    append_default(out, a.value);
  }
}

template <class K, Default D>
param_t<K, D> convert_param(const Arg<K, D>& a, PyObject* v) {
  if constexpr (D == Default::None) {
    if (!v || v == Py_None) return std::nullopt;
  } else if constexpr (D == Default::Value) {
    if (!v) return typename K::type(a.value);
  }
  try {
    typename K::type out{};
    convert(K{}, v, out);
    return out;
  } catch (...) {
    rethrow_conversion(a.name);
  }
}

enum class Access { Read, Change };

template <auto Body, class... A>
struct Fn {
  const char* name;
  std::tuple<A...> args;
  const char* description = nullptr;
  Access access = Access::Read;

  constexpr Fn describe(const char* d) const {
    Fn c = *this;
    c.description = d;
    return c;
  }
  constexpr Fn changing() const {
    Fn c = *this;
    c.access = Access::Change;
    return c;
  }
};

template <auto Body, class... A>
constexpr Fn<Body, A...> fn(const char* name, A... args) {
  return {name, std::tuple<A...>(args...)};
}

template <class F>
struct FnTraits;
template <auto B, class... A>
struct FnTraits<Fn<B, A...>> {
  static constexpr auto body = B;
  static constexpr int count = sizeof...(A);
  using Values = std::tuple<decltype(convert_param(std::declval<const A&>(), nullptr))...>;
};

template <class A>
struct ArgInfo;
template <class K, Default D>
struct ArgInfo<Arg<K, D>> {
  static constexpr bool required = D == Default::Required;
};

template <const auto& F>
struct Compiled {
  using Traits = FnTraits<std::remove_cvref_t<decltype(F)>>;
  static constexpr int count = Traits::count;

  static constexpr auto names = std::apply(
      [](const auto&... a) { return std::array<const char*, sizeof...(a) + 1>{a.name..., nullptr}; }, F.args);
  static constexpr int required = std::apply(
      [](const auto&... a) {
        return (0 + ... + (ArgInfo<std::remove_cvref_t<decltype(a)>>::required ? 1 : 0));
      },
      F.args);

  static Signature signature(const char* owner, bool constructor) {
    return {F.name, owner, constructor, names.data(), count, required};
  }

  static std::string params_text() {
    std::string out;
    std::apply([&](const auto&... a) { (append_param(out, a), ...); }, F.args);
    return out;
  }

  // Converts in declaration order; the first failure ends the call.
  static typename Traits::Values convert_all(Ref* slots) {
    return convert_from(slots, std::make_index_sequence<count>{});
  }

  template <size_t... I>
  static typename Traits::Values convert_from(Ref* slots, std::index_sequence<I...>) {
    // Braced initialisation evaluates left to right.
    return typename Traits::Values{convert_param(std::get<I>(F.args), slots[I].get())...};
  }
};

// Runs f, turning every C++ failure into the host exception.
template <class Fn_>
PyObject* guarded(Fn_&& f) noexcept {
  try {
    Ref r = f();
    if (!r) throw PythonError{};
    return r.release();
  } catch (...) {
    set_exception_from_current();
    return nullptr;
  }
}

// Module functions and methods take the vector convention: the host then
// makes no tuple or dict of the arguments for the call.
template <const auto& F>
PyObject* function_call(PyObject*, PyObject* const* args, Py_ssize_t given, PyObject* kwnames) {
  using C = Compiled<F>;
  return guarded([&] {
    std::array<Ref, C::count> slots;
    match_arguments(C::signature(nullptr, false), args, given, kwnames, slots.data());
    auto values = C::convert_all(slots.data());
    return std::apply(C::Traits::body, std::move(values));
  });
}

template <const auto& F>
PyObject* function_call_noargs(PyObject*, PyObject*) {
  return guarded([] { return Compiled<F>::Traits::body(); });
}

// A process-lifetime method definition for a module function.
template <const auto& F>
PyMethodDef* function_def() {
  using C = Compiled<F>;
  static const std::string doc = make_docstring(F.name, false, C::params_text(), F.description);
  static PyMethodDef def = [] {
    PyMethodDef d{};
    d.ml_name = F.name;
    d.ml_doc = doc.c_str();
    if constexpr (C::count == 0) {
      d.ml_meth = &function_call_noargs<F>;
      d.ml_flags = METH_NOARGS;
    } else {
      d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_call<F>));
      d.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    }
    return d;
  }();
  return &def;
}

}  // namespace keldo::py
