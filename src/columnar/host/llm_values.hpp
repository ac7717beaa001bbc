// The LLM writer's values: ints of any size, dicts, lists and the token of
// any value, with the kind it gives its column.
// Included by llm_writer.cpp alone, whose one unit of translation keeps the
// writer's hot paths inlined across these parts.
#pragma once

#include "columnar/host/llm_scalars.hpp"
#include "columnar/read_limits.hpp"
#include "text/decimal.hpp"

namespace keldo::columnar {

namespace {

template <class S>
Kind write_value(S& out, PyObject* v, int level);

// Digits of an int of any size, after the separator c when `sep` is set;
// str() of ints beyond 64 bits.
template <class S>
[[gnu::always_inline]] inline void write_int_after(S& out, PyObject* v, bool sep, char c) {
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::PythonError{};
  if (overflow) {
    if (sep) out += c;
    out += object_text(v);
  } else if constexpr (S::kWide) {
    if (sep) out += c;
    char digits[24];
    out.put(std::string_view(digits, static_cast<size_t>(text::write_i64(digits, x) - digits)));
  } else {
    out.done(text::write_i64(out.room_after(sep, c, 24), x));
  }
}

template <class S>
void write_int(S& out, PyObject* v) {
  write_int_after(out, v, false, ',');
}

template <class S>
void write_dict(S& out, PyObject* d, int level) {
  const Py_ssize_t size = PyDict_Size(d);
  if (size == 0) {
    out += "{}";
    return;
  }
  if (level > kMaxNesting) too_deep();
  out += '{';
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject *k = nullptr, *v = nullptr;
  // Only host code run by an item can change the dict: its size is checked after such items.
  for (;;) {
    const Py_ssize_t at = pos;
    if (!PyDict_Next(d, &pos, &k, &v)) break;
    if (++seen > size) throw py::InternalFailure{"dictionary keys changed during iteration"};
    if (seen > 1) out += ',';
    if (is_plain(k) && is_plain(v)) {
      write_value(out, k, level + 1);
      out += ':';
      write_value(out, v, level + 1);
      continue;
    }
    Ref key = Ref::borrow(k);
    Ref value = Ref::borrow(v);
    write_value(out, key.get(), level + 1);
    out += ':';
    write_value(out, value.get(), level + 1);
    Py_ssize_t again = at;
    PyObject *k2 = nullptr, *v2 = nullptr;
    if (PyDict_Size(d) != size) throw py::InternalFailure{"dictionary changed size during iteration"};
    if (!PyDict_Next(d, &again, &k2, &v2) || k2 != key.get())
      throw py::InternalFailure{"dictionary keys changed during iteration"};
  }
  out += '}';
}

// Items from i on while they are exact floats or ints; returns the index of
// the first other item. Numbers run no host code.
template <class S>
[[gnu::always_inline]] inline Py_ssize_t write_numbers(S& out, PyObject* list, Py_ssize_t i, Py_ssize_t n) {
  for (; i < n; ++i) {
    PyObject* v = PyList_GetItem(list, i);
    PyTypeObject* type = Py_TYPE(v);
    if (type == &PyFloat_Type) {
      const double x = PyFloat_AsDouble(v);
      if constexpr (S::kWide) {
        if (i) out += '|';
        write_float(out, x);
      } else {
        // The separator and the digits in one room.
        char* w = out.room(text::kFloatRoom + 1);
        *w = '|';
        out.done(text::write_float(w + (i != 0), x));
      }
    } else if (type == &PyLong_Type) {
      if (i) out += '|';
      write_int(out, v);
    } else {
      break;
    }
  }
  return i;
}

template <class S>
void write_list(S& out, PyObject* list, int level);

// Items from i on of a list that held `start` items, and the closing bracket.
// The size is read again only after items that may run host code.
template <class S>
void write_items(S& out, PyObject* list, int level, Py_ssize_t i, const Py_ssize_t start) {
  Py_ssize_t size = start;
  for (; i < start && i < size; ++i) {
    PyObject* v = PyList_GetItem(list, i);
    PyTypeObject* type = Py_TYPE(v);
    if (type == &PyFloat_Type || type == &PyLong_Type) {
      i = write_numbers(out, list, i, std::min(start, size)) - 1;
      continue;
    }
    if constexpr (!S::kWide) {
      // A point of two floats: its separator, brackets and digits in one room.
      if (type == &PyList_Type && PyList_Size(v) == 2) {
        PyObject* a = PyList_GetItem(v, 0);
        PyObject* b = PyList_GetItem(v, 1);
        if (Py_TYPE(a) == &PyFloat_Type && Py_TYPE(b) == &PyFloat_Type && level + 1 <= kMaxNesting) {
          const double x = PyFloat_AsDouble(a);
          const double y = PyFloat_AsDouble(b);
          char* w = out.room_after(i != 0, '|', 2 * text::kFloatRoom + 3);
          *w++ = '[';
          w = text::write_float(w, x);
          *w++ = '|';
          w = text::write_float(w, y);
          *w++ = ']';
          out.done(w);
          continue;
        }
      }
    }
    if (i) out += '|';
    if (type == &PyList_Type) {
      // A list of numbers inside (a point, a ring of them) written here.
      const Py_ssize_t inner = PyList_Size(v);
      if (inner > 0 && level + 1 <= kMaxNesting) {
        out += '[';
        const Py_ssize_t j = write_numbers(out, v, 0, inner);
        if (j == inner) {
          out += ']';
          continue;
        }
        Ref item = Ref::borrow(v);
        write_items(out, item.get(), level + 1, j, inner);
      } else {
        Ref item = Ref::borrow(v);
        write_list(out, item.get(), level + 1);
      }
    } else {
      Ref item = Ref::borrow(v);
      write_value(out, item.get(), level + 1);
    }
    size = PyList_Size(list);
  }
  out += ']';
}

template <class S>
void write_list(S& out, PyObject* list, int level) {
  const Py_ssize_t start = PyList_Size(list);
  if (start == 0) {
    out += "[]";
    return;
  }
  if (level > kMaxNesting) too_deep();
  out += '[';
  write_items(out, list, level, 0, start);
}

// The token of one value; returns the value's kind for the column fold.
template <class S>
Kind write_value(S& out, PyObject* v, int level) {
  PyTypeObject* type = Py_TYPE(v);
  // Exact types first: in the stable interface the subtype checks are calls.
  if (type == &PyUnicode_Type) {
    write_str(out, v);
    return Kind::Str;
  }
  if (type == &PyLong_Type) {
    write_int(out, v);
    return Kind::Int;
  }
  if (type == &PyFloat_Type) {
    write_float(out, PyFloat_AsDouble(v));
    return Kind::Float;
  }
  if (v == Py_None) {
    out += text::kNullChar;
    return Kind::Null;
  }
  if (type == &PyBool_Type) {
    out += v == Py_True ? text::kTrueChar : text::kFalseChar;
    return Kind::Bool;
  }
  if (type == &PyList_Type) {
    write_list(out, v, level);
    return Kind::Mixed;
  }
  if (type == &PyDict_Type) {
    write_dict(out, v, level);
    return Kind::Mixed;
  }
  if (PyLong_Check(v)) {
    write_int(out, v);
    return Kind::Int;
  }
  if (PyFloat_Check(v)) {
    write_float(out, PyFloat_AsDouble(v));
    return Kind::Float;
  }
  if (PyUnicode_Check(v)) {
    write_str(out, v);
    return Kind::Str;
  }
  if (PyDict_Check(v)) {
    write_dict(out, v, level);
  } else if (PyList_Check(v)) {
    write_list(out, v, level);
  } else {
    write_text(out, object_text(v));
  }
  return Kind::Mixed;
}

}  // namespace

}  // namespace keldo::columnar
