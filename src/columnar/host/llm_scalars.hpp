// The LLM writer's scalar tokens: floats, strs and the str() of other objects.
// Included by llm_writer.cpp alone, whose one unit of translation keeps the
// writer's hot paths inlined across these parts.
#pragma once

#include <string>
#include <string_view>

#include "columnar/host/llm_output.hpp"
#include "text/float_text.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

template <class S>
void write_float(S& out, double v) {
  if constexpr (S::kWide) {
    char digits[text::kFloatRoom];
    out.put(std::string_view(digits, static_cast<size_t>(text::write_float(digits, v) - digits)));
  } else {
    out.done(text::write_float(out.room(text::kFloatRoom), v));
  }
}

// UTF-8 text as one token, whose need of quotes is known.
template <class S>
[[gnu::always_inline]] inline void write_text_as(S& out, std::string_view s, bool quoted) {
  if (s.empty()) {
    out += text::kEmptyTextToken;
  } else if (!quoted) {
    out.put_utf8(s);
  } else {
    out += '"';
    size_t start = 0;
    for (size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', q + 1)) {
      out.put_utf8(s.substr(start, q + 1 - start));
      out += '"';
      start = q + 1;
    }
    out.put_utf8(s.substr(start));
    out += '"';
  }
}

// UTF-8 text as one token.
template <class S>
[[gnu::always_inline]] inline void write_text(S& out, std::string_view s) {
  write_text_as(out, s, !s.empty() && value_needs_quoting(s));
}

// An exact str as one token of UTF-8, after a comma when `sep` is set.
template <class S>
[[gnu::always_inline]] inline void write_known_str(S& out, KnownStrs& strs, PyObject* v, bool sep) {
  const size_t slot = KnownStrs::slot_of(v);
  KnownStr& known = strs.entries[slot];
  if (strs.strs[slot] != v || known.runs != host_code_runs) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &n);
    if (!text) throw py::PythonError{};
    const std::string_view s(text, static_cast<size_t>(n));
    const bool quoted = !s.empty() && value_needs_quoting(s);
    strs.strs[slot] = v;
    known = {text, s.size(), host_code_runs, quoted, !quoted && !s.empty() && s.size() <= 16};
  }
  if (!known.short_plain) {
    if (sep) out += ',';
    write_text_as(out, {known.text, known.size}, known.quoted);
  } else {
    char* w = out.room_after(sep, ',', known.size);
    text::copy_short(w, known.text, known.size);
    out.done(w + known.size);
  }
}

using text::kScanStep;
using text::kSpecialFound;
using text::kSurrogate;
using text::scan_code_points;
using text::scan_short;
using text::step_marks;

// Strs shorter than this are copied without asking their length first.
constexpr size_t kShortStr = 64;

// A str (or str subclass) value as one token. A wide sink copies the code
// points straight from the str: its UTF-8 is never made. A str UTF-8 cannot
// carry (lone surrogates) fails as its UTF-8 would.
template <class S>
[[gnu::always_inline]] inline void write_str(S& out, PyObject* v) {
  if constexpr (!S::kWide) {
    if (out.known && Py_TYPE(v) == &PyUnicode_Type) return write_known_str(out, *out.known, v, false);
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &n);
    if (!text) throw py::PythonError{};
    write_text(out, {text, static_cast<size_t>(n)});
  } else {
    size_t len = 0;
    char32_t* w = nullptr;
    // A short str is copied with its length found in the same call: room for
    // the quoted form of any str shorter than kShortStr, and the wide copy
    // tells how many it wrote (plus a trailing zero) when it all fit.
    bool copied = false;
    if constexpr (sizeof(wchar_t) == sizeof(char32_t)) {
      w = out.room(2 * kShortStr + 2);
      const Py_ssize_t got = PyUnicode_AsWideChar(v, reinterpret_cast<wchar_t*>(w), kShortStr);
      if (got < 0) throw py::PythonError{};
      len = static_cast<size_t>(got);
      copied = len < kShortStr;
    }
    if (!copied) {
      const Py_ssize_t n = PyUnicode_GetLength(v);
      if (n < 0) throw py::PythonError{};
      len = static_cast<size_t>(n);
      // Room for the quoted form, and for the scan's last step of kScanStep.
      w = out.room(std::max(2 * len + 2, len + kScanStep));
      if (n > 0 && !PyUnicode_AsUCS4(v, reinterpret_cast<Py_UCS4*>(w), n, 0)) throw py::PythonError{};
    }
    if (len == 0) {
      out += text::kEmptyTextToken;
      return;
    }
    const unsigned found = len <= kScanStep ? scan_short(w, len) : scan_code_points(w, len);
    if (found == 0) return out.done(w + len);
    if (found & kSurrogate) return write_text(out, py::utf8(v));
    size_t quotes = 0;
    for (size_t i = 0; i < len; ++i) quotes += w[i] == U'"';
    // Spread from the end: each unit moves right by the quotes before it, plus one.
    size_t j = len + quotes + 1;
    w[j] = U'"';
    for (size_t i = len; i-- > 0;) {
      const char32_t c = w[i];
      w[--j] = c;
      if (c == U'"') w[--j] = c;
    }
    w[0] = U'"';
    out.done(w + len + quotes + 2);
  }
}

// str() of an object as UTF-8; each lone surrogate becomes three U+FFFD.
std::string object_text(PyObject* v) {
  ++host_code_runs;
  Ref s = py::check(PyObject_Str(v));
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(p, static_cast<size_t>(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::PythonError{};
  PyErr_Clear();
  std::string out;
  py::append_utf8_replacing_surrogates(out, s.get(), 3);
  return out;
}

[[noreturn]] void too_deep() {
  throw py::Error{PyExc_RecursionError, "maximum recursion depth exceeded while encoding an LLM value"};
}

}  // namespace

}  // namespace keldo::columnar
