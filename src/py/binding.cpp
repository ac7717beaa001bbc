/*
 * Matches host call arguments to the parameter slots of a Signature, and builds the error texts
 * and docstrings that the trampolines use. Positional values go in first, then keywords by name,
 * and then the required slots are checked. Each failure raises a TypeError worded like the host's
 * own messages. rethrow_conversion puts the parameter's name in front of a failed conversion.
 */
#include "py/binding.hpp"

#include <cstring>

namespace keldo::py {

namespace {

// Example: owner KeldoStreamEncoder with constructor set gives KeldoStreamEncoder.__new__(), and
// with no owner the bare name gives encode_text_records_native().
std::string function_label(const Signature& sig) {
  std::string f;
  if (sig.owner) {
    f += sig.owner;
    f += '.';
    f += sig.constructor ? "__new__" : sig.name;
  } else {
    f += sig.name;
  }
  f += "()";
  return f;
}

[[noreturn]] void too_many(const Signature& sig, Py_ssize_t given) {
  std::string m = function_label(sig);
  m += " takes ";
  // With required 1 and count 2, a call given 3 arguments reads: takes from 1 to 2 positional
  // arguments but 3 were given.
  if (sig.required == sig.count) {
    m += std::to_string(sig.count);
  } else {
    m += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
  }
  m += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  throw TypeError(std::move(m));
}

[[noreturn]] void unexpected_keyword(const Signature& sig, PyObject* key) {
  // Clears any error left when take_keyword read the key as UTF-8, so str() of the key runs with
  // no error pending.
  PyErr_Clear();
  Ref text = check(PyObject_Str(key));
  std::string m = function_label(sig) + " got an unexpected keyword argument '";
  m += utf8(text.get());
  m += "'";
  throw TypeError(std::move(m));
}

// Lists each required slot that is still empty. Two names are joined with and, while three or more
// read 'a', 'b', and 'c'.
[[noreturn]] void missing(const Signature& sig, const Ref* slots) {
  std::vector<const char*> absent;
  for (int i = 0; i < sig.required; ++i)
    if (!slots[i]) absent.push_back(sig.params[i]);
  std::string m = function_label(sig) + " missing " + std::to_string(absent.size()) +
                  " required positional argument" + (absent.size() == 1 ? "" : "s") + ": ";
  for (size_t i = 0; i < absent.size(); ++i) {
    if (i > 0) {
      if (absent.size() == 2) {
        m += " and ";
      } else {
        m += i + 1 == absent.size() ? ", and " : ", ";
      }
    }
    m += "'";
    m += absent[i];
    m += "'";
  }
  throw TypeError(std::move(m));
}

}  // namespace

namespace {

void take_positional(const Signature& sig, Py_ssize_t given) {
  // Checked before any slot is written, so the copy loops never index past the count slots the
  // caller allocated.
  if (given > sig.count) too_many(sig, given);
}

void take_keyword(const Signature& sig, PyObject* key, PyObject* value, Ref* slots) {
  int index = -1;
  if (PyUnicode_Check(key)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (s) {
      for (int i = 0; i < sig.count; ++i) {
        // The length is compared before the bytes, so a parameter name that is only a prefix of
        // the keyword does not match.
        if (std::strlen(sig.params[i]) == static_cast<size_t>(n) &&
            std::memcmp(sig.params[i], s, static_cast<size_t>(n)) == 0) {
          index = i;
          break;
        }
      }
    }
  }
  if (index < 0) unexpected_keyword(sig, key);
  // A slot that is already filled, by a positional argument or an earlier keyword, means the same
  // parameter was given twice.
  if (slots[index]) {
    throw TypeError(function_label(sig) + " got multiple values for argument '" + sig.params[index] + "'");
  }
  slots[index] = Ref::borrow(value);
}

void check_required(const Signature& sig, const Ref* slots) {
  // Only the first required slots are checked, so this holds only when every required parameter
  // comes before those with defaults.
  for (int i = 0; i < sig.required; ++i)
    if (!slots[i]) missing(sig, slots);
}

}  // namespace

void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Ref* slots) {
  Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) throw PythonError{};
  take_positional(sig, given);
  // Positional values go in before keywords, so a keyword naming a position that is already filled
  // is caught as a duplicate.
  for (Py_ssize_t i = 0; i < given; ++i) slots[i] = Ref::borrow(PyTuple_GetItem(args, i));

  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) take_keyword(sig, key, value, slots);
  }
  check_required(sig, slots);
}

void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                     Ref* slots) {
  take_positional(sig, given);
  for (Py_ssize_t i = 0; i < given; ++i) slots[i] = Ref::borrow(args[i]);
  if (kwnames) {
    const Py_ssize_t named = PyTuple_Size(kwnames);
    if (named < 0) throw PythonError{};
    for (Py_ssize_t i = 0; i < named; ++i)
      take_keyword(sig, PyTuple_GetItem(kwnames, i), args[given + i], slots);
  }
  check_required(sig, slots);
}

void rethrow_conversion(const char* name) {
  set_exception_from_current();
  // The raised type itself, not a subclass, is the one that gets the name.
  if (PyErr_Occurred() != PyExc_TypeError) throw PythonError{};
  // A TypeError with text T becomes a new TypeError with text argument 'name': T. The new error
  // keeps the original's cause but not its traceback.
  const FetchedError e = fetch_error();
  const Ref& v = e.value;
  Ref text = check(PyObject_Str(v.get()));
  std::string m = "argument '";
  m += name;
  m += "': ";
  m += utf8(text.get());
  Ref msg = new_str(m);
  Ref wrapped = check(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(wrapped.get(), cause);
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
  throw PythonError{};
}

std::string make_docstring(const char* name, bool method, const std::string& params,
                           const char* description) {
  std::string doc = name;
  doc += '(';
  if (method) {
    doc += "$self";
    if (!params.empty()) doc += ", ";
  }
  doc += params;
  // The two dashes and the blank line end the signature part, which the host reads as
  // __text_signature__ and strips from __doc__.
  doc += ")\n--\n\n";
  if (description) doc += description;
  return doc;
}

}  // namespace keldo::py
