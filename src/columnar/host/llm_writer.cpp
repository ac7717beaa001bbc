#include "columnar/host/llm_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "columnar/host/key_columns.hpp"
#include "columnar/read_limits.hpp"
#include "columnar/scratch.hpp"
#include "py/host.hpp"
#include "text/byte_scan.hpp"
#include "text/decimal.hpp"
#include "text/float_text.hpp"
#include "text/hash.hpp"
#include "text/llm_quoting.hpp"
#include "text/out_buffer.hpp"
#include "text/reserved.hpp"

namespace keldo::columnar {

namespace {

using py::Ref;

enum class Kind : uint8_t { Unset, Null, Bool, Int, Float, Str, Mixed };

char kind_letter(Kind k) {
  switch (k) {
    case Kind::Bool:
      return 'b';
    case Kind::Int:
      return 'd';
    case Kind::Float:
      return 'f';
    case Kind::Str:
      return 's';
    case Kind::Mixed:
      return 'm';
    default:
      return 'n';
  }
}

Kind fold(Kind column, Kind value) {
  if (column == Kind::Unset || column == Kind::Null) return value;
  if (column == Kind::Mixed || column == value) return column;
  return Kind::Mixed;
}

// Values whose token needs no host code and cannot lead to any.
bool is_plain(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || v == Py_None || t == &PyBool_Type;
}

// Counts the calls that may run host code (str() of objects, lookups that
// compare keys): values read earlier stay valid while the count stays put.
// Host-facing state kept under the interpreter lock (text/kept.hpp): one
// count for all threads only errs on the safe side.
uint64_t host_code_runs = 0;

// The code points of valid UTF-8 at w; w must have room for one unit per byte.
char32_t* widen_utf8(char32_t* w, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const e = p + text.size();
  while (p < e) {
    char32_t c = *p;
    if (c < 0x80) {
      ++p;
    } else if (c < 0xE0 && e - p >= 2) {
      c = ((c & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if (c < 0xF0 && e - p >= 3) {
      c = ((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
      p += 3;
    } else if (e - p >= 4) {
      c = ((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
      p += 4;
    } else {
      ++p;
    }
    *w++ = c;
  }
  return w;
}

// Code points in valid UTF-8: the bytes that do not continue a sequence.
size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// An allocator whose resize leaves new units unset: the writer fills them.
template <class T>
struct NoFill : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoFill<U>;
  };
  NoFill() = default;
  template <class U>
  NoFill(const NoFill<U>&) {}
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  }
};
using Bytes = std::vector<char, NoFill<char>>;
using CodePoints = std::vector<char32_t, NoFill<char32_t>>;

// Exact str objects as UTF-8. Values repeat the same few str objects: their
// UTF-8 and whether they need quotes are kept by object. An entry holds
// while no host code has run since it was made: till then no str it names
// can have been freed (and its address taken by another).
struct KnownStr {
  PyObject* str = nullptr;
  const char* text = nullptr;
  size_t size = 0;
  uint64_t runs = 0;
  bool quoted = false;
  bool short_plain = false;  // 1 to 16 bytes without quotes
};
struct KnownStrs {
  static constexpr unsigned kBits = 7;
  std::array<KnownStr, size_t{1} << kBits> slots{};
  KnownStr& of(PyObject* v) {
    const auto at = reinterpret_cast<uintptr_t>(v);
    return slots[static_cast<size_t>((at >> 4) * 0x9E3779B97F4A7C15u >> (64 - kBits))];
  }
};

// Room a string fills first is added in small steps, so that pages are not
// touched long before they are written; unset room doubles with the text.
template <class Buffer>
using SinkGrowth =
    std::conditional_t<std::is_same_v<Buffer, std::string>, text::Slices<512, 2048, 4>, text::Doubling<4096>>;

// The output text written in place: the buffer is kept longer than the text
// and the values are written straight into the room past its end. The units
// are UTF-8 bytes, or code points when the text is to become a str through a
// wide buffer.
template <class Buffer>
class Sink : public text::OutBuffer<text::Appended<Buffer>, SinkGrowth<Buffer>> {
  using Base = text::OutBuffer<text::Appended<Buffer>, SinkGrowth<Buffer>>;

 public:
  using Base::kWide;
  using Base::put;
  using typename Base::Unit;

  explicit Sink(Buffer& b) : Base(b) {}
  // Room for n units after the separator c, which is written when `sep` is
  // set; one check for both.
  [[gnu::always_inline]] Unit* room_after(bool sep, char c, size_t n) {
    Unit* w = this->room(n + 1);
    *w = static_cast<Unit>(static_cast<unsigned char>(c));
    return w + sep;
  }
  // Any UTF-8 text.
  void put_utf8(std::string_view v) {
    if constexpr (kWide) {
      this->done(widen_utf8(this->room(v.size()), v));
    } else {
      put(v);
    }
  }
  [[gnu::always_inline]] Sink& operator+=(char c) {
    put(c);
    return *this;
  }
  [[gnu::always_inline]] Sink& operator+=(std::string_view v) {
    put(v);
    return *this;
  }

  // The UTF-8 of str objects met while writing records, for the values
  // nested in them too; none for other texts.
  KnownStrs* known = nullptr;
};

using Utf8Sink = Sink<std::string>;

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
  KnownStr& known = strs.of(v);
  if (known.str != v || known.runs != host_code_runs) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &n);
    if (!text) throw py::PythonError{};
    const std::string_view s(text, static_cast<size_t>(n));
    const bool quoted = !s.empty() && value_needs_quoting(s);
    known = {v, text, s.size(), host_code_runs, quoted, !quoted && !s.empty() && s.size() <= 16};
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

struct LlmColumn {
  std::string name;
  Ref key;     // the key object that introduced the column
  Ref lookup;  // an exact str of the name, for lookups
  Kind kind = Kind::Unset;
};

// Where discovery left the values of a record (`in_order` set): either its
// keys were the columns' own key objects in column order (the other columns
// absent), or, `placed`, every key was an exact str and each value was put in
// its column's place, None where the record had no key. An exact str key
// finds the same value by name as the lookup of its column would, so the
// row reads the same while no host code runs; once a value's host code ran,
// the rest of a placed row is looked up.
struct SeenRecord {
  size_t offset = 0;
  size_t count = 0;
  bool in_order = false;
  bool placed = false;
};

using Values = std::vector<PyObject*, NoFill<PyObject*>>;

class RecordsWriter {
 public:
  explicit RecordsWriter(PyObject* items)
      : items_(items),
        n_(PyList_Size(items)),
        seen_(scratch::take<std::vector<SeenRecord>>()),
        values_(scratch::take<Values>()) {}
  // The discovery's tables are kept from call to call like the text buffer.
  ~RecordsWriter() {
    scratch::give(std::move(values_));
    scratch::give(std::move(seen_));
  }
  RecordsWriter(const RecordsWriter&) = delete;
  RecordsWriter& operator=(const RecordsWriter&) = delete;

  template <class S>
  void write(S& out) {
    out.known = &known_;
    discover();
    if (columns_.empty()) {
      for (Py_ssize_t i = 0; i < n_; ++i) {
        PyObject* item = PyList_GetItem(items_, i);
        if (!PyDict_Check(item)) py::throw_downcast(item, "dict");
      }
      out.reserve(4 + 3 * static_cast<size_t>(n_));
      out += "L|{}";
      for (Py_ssize_t i = 0; i < n_; ++i) out += "\n{}";
      return;
    }
    // The header's length is known before the kinds: each letter is one byte.
    std::string header;
    std::vector<size_t> letter_at;
    {
      Utf8Sink h(header);
      h += "L|";
      for (size_t c = 0; c < columns_.size(); ++c) {
        if (c) h += ',';
        write_text(h, columns_[c].name);
        h += ":?";
        letter_at.push_back(h.size() - 1);
        columns_[c].lookup = py::new_str(columns_[c].name);
      }
      h.finish();
    }
    const size_t header_at = out.size();
    const size_t header_units = S::kWide ? utf8_length(header) : header.size();
    std::fill_n(out.room(header_units), header_units, 0);
    out.done(out.room(0) + header_units);
    const uint64_t runs_before = host_code_runs;
    // The list keeps its n_ items till host code runs.
    for (Py_ssize_t i = 0; i < n_ && (host_code_runs == runs_before || i < PyList_Size(items_)); ++i) {
      const size_t before = out.size();
      out += '\n';
      if (host_code_runs == runs_before && seen_[static_cast<size_t>(i)].in_order) {
        const SeenRecord& seen = seen_[static_cast<size_t>(i)];
        if (seen.placed) {
          write_seen<true>(out, seen, i);
          looked_up_ = true;
        } else {
          write_seen<false>(out, seen, i);
        }
      } else {
        Ref item = Ref::borrow(PyList_GetItem(items_, i));
        if (!PyDict_Check(item.get())) py::throw_downcast(item.get(), "dict");
        write_record(out, item.get());
      }
      // Rows tend to be alike: room for the rest from the first, within bounds.
      if (i == 0)
        out.reserve(out.size() + std::min<size_t>((out.size() - before) * static_cast<size_t>(n_ - 1) / 8 * 9,
                                                  size_t{1} << 26));
    }
    for (size_t c = 0; c < columns_.size(); ++c) header[letter_at[c]] = kind_letter(columns_[c].kind);
    if constexpr (S::kWide) {
      widen_utf8(out.at(header_at), header);
    } else {
      std::memcpy(out.at(header_at), header.data(), header.size());
    }
  }

 private:
  void discover() {
    seen_.resize(static_cast<size_t>(n_));
    bool placing = false;
    for (Py_ssize_t i = 0; i < n_; ++i) {
      PyObject* item = PyList_GetItem(items_, i);
      if (Py_TYPE(item) != &PyDict_Type && !PyDict_Check(item)) continue;
      SeenRecord& seen = seen_[static_cast<size_t>(i)];
      // After a record out of order the next is placed at once: placing
      // finds a record in order too.
      if (placing && !seen_[static_cast<size_t>(i) - 1].placed) placing = false;
      if (!placing && read_in_order(item, seen)) continue;
      place(item, seen);
      placing = true;
    }
  }

  // Stashes the record's values when its keys are the columns' own key
  // objects, in column order; no lookup could find other values.
  bool read_in_order(PyObject* record, SeenRecord& seen) {
    const size_t size = static_cast<size_t>(PyDict_Size(record));
    if (size > columns_.size() || size == 0) return false;
    const size_t offset = values_.size();
    values_.resize(offset + size);
    PyObject** out = values_.data() + offset;
    PyObject* const* keys = exact_keys_.data();
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    for (size_t p = 0; p < size; ++p) {
      if (!PyDict_Next(record, &pos, &k, &out[p]) || k != keys[p]) {
        values_.resize(offset);
        return false;
      }
    }
    seen = {offset, size, true};
    return true;
  }

  // Adds a column for each str key of the record not named yet, in the
  // record's order, and stashes the values in their columns' places when
  // every key is an exact str.
  void place(PyObject* record, SeenRecord& seen) {
    const size_t offset = values_.size();
    const bool first = columns_.empty();
    if (first) {
      // The first record's keys are most often all the columns there are.
      const auto keys = static_cast<size_t>(PyDict_Size(record));
      columns_.reserve(keys);
      exact_keys_.reserve(keys);
      index_.reserve(keys);
    }
    values_.resize(offset + columns_.size(), Py_None);
    bool placeable = true;
    // Whether the keys are, now that they all have columns, the columns' own
    // key objects in column order: the record is then read as in order.
    bool in_order = true;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    size_t p = 0;
    for (; PyDict_Next(record, &pos, &k, &v); ++p) {
      if (!PyUnicode_CheckExact(k)) {
        placeable = false;
        if (PyUnicode_Check(k)) column_named(k);
        continue;
      }
      uint32_t c = key_columns_.find(k);
      if (c == KeyColumns::kMissing) {
        c = column_named(k);
        // The first record's keys are the columns' own: read in order, they need no table.
        if (!first) key_columns_.add(k, c);
      }
      if (c == KeyColumns::kNone) {  // no UTF-8: no column's lookup finds it
        in_order = false;
        continue;
      }
      in_order = in_order && c == p && exact_keys_[c] == k;
      if (offset + c >= values_.size()) values_.resize(offset + columns_.size(), Py_None);
      values_[offset + c] = v;
    }
    const size_t size = p;
    if (!placeable) {
      values_.resize(offset);
    } else if (in_order && size > 0) {
      values_.resize(offset + size);
      seen = {offset, size, true, false};
    } else {
      seen = {offset, values_.size() - offset, true, true};
    }
  }

  // The column named by a str key, added if new; kNone for a name without UTF-8.
  uint32_t column_named(PyObject* k) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(k, &n);
    if (!s) {
      PyErr_Clear();
      return KeyColumns::kNone;
    }
    const std::string_view name(s, static_cast<size_t>(n));
    if (auto found = index_.find(name); found != index_.end()) return static_cast<uint32_t>(found->second);
    const auto c = static_cast<uint32_t>(columns_.size());
    index_.emplace(std::string(name), c);
    columns_.push_back({std::string(name), Ref::borrow(k), {}, Kind::Unset});
    exact_keys_.push_back(PyUnicode_CheckExact(k) ? k : nullptr);
    return c;
  }

  // The common values are written here directly; anything else goes
  // through write_value once the rest of the row is held. Placed rows have
  // their own copy, so that rows in order run the code they always ran.
  template <bool Placed, class S>
  void write_seen(S& out, const SeenRecord& seen, Py_ssize_t row) {
    if constexpr (S::kWide) {
      if (seen.count <= kMaxQuickCells && quick_rows_ && write_seen_quick(out, seen)) return;
    }
    PyObject* const* values = values_.data() + seen.offset;
    // Placed rows hold values that discovery found by key, not in the order
    // they were made: the next row's are read from memory meanwhile.
    if constexpr (Placed) {
      for (size_t k = seen.offset + seen.count, e = std::min(k + seen.count, values_.size()); k < e; ++k)
        __builtin_prefetch(values_[k]);
    }
    bool holding = false;
    // Each cell writes the comma before it in its own room. The text's bytes
    // may alias anything: the table is read once, into locals.
    LlmColumn* const columns = columns_.data();
    const size_t count = columns_.size();
    const size_t have = seen.count;
    for (size_t c = 0; c < have; ++c) {
      const bool sep = c != 0;
      PyObject* v = values[c];
      LlmColumn& column = columns[c];
      PyTypeObject* type = Py_TYPE(v);
      if (type == &PyUnicode_Type) {
        if constexpr (S::kWide) {
          if (sep) out += ',';
          write_str(out, v);
        } else {
          write_known_str(out, known_, v, sep);
        }
        if (column.kind != Kind::Str) column.kind = fold(column.kind, Kind::Str);
      } else if (type == &PyLong_Type) {
        write_int_after(out, v, sep, ',');
        if (column.kind != Kind::Int) column.kind = fold(column.kind, Kind::Int);
      } else if (type == &PyFloat_Type) {
        put_float_cell(out, sep, column, PyFloat_AsDouble(v));
      } else if (v == Py_None) {
        put_null_cell(out, sep, column);
      } else if (type == &PyBool_Type) {
        put_bool_cell(out, sep, column, v == Py_True);
      } else {
        if (sep) out += ',';
        if (!holding) {
          // Host code run by this value may drop the others of the row.
          held_.clear();
          for (size_t k = c; k < have; ++k) held_.push_back(Ref::borrow(values[k]));
          holding = true;
        }
        if (!Placed && !looked_up_) {
          put(out, column, v);
          continue;
        }
        Ref record = Ref::borrow(PyList_GetItem(items_, row));
        const uint64_t runs = host_code_runs;
        put(out, column, v);
        if (host_code_runs != runs) {
          write_record(out, record.get(), c + 1);
          held_.clear();
          return;
        }
      }
    }
    // The columns past the record's keys.
    for (size_t c = have; c < count; ++c) put_char_after(out, c != 0, text::kNullChar);
    held_.clear();
  }

  // A row of code points whose values are all exact str, int, float, None
  // or bool, none of the strs quoted: the strs are copied first and looked
  // at once the row is written, when their copies are settled. Any other
  // row is undone (nothing it did is seen: no host code ran, and the kinds
  // it folded fold the same again) and left to write_seen; when that is
  // common the quick way is given up.
  template <class S>
  bool write_seen_quick(S& out, const SeenRecord& seen) {
    ++quick_tried_;
    PyObject* const* values = values_.data() + seen.offset;
    const size_t have = seen.count;
    // The next row's strs are read from memory meanwhile.
    for (size_t k = seen.offset + have, e = std::min(k + have, values_.size()); k < e; ++k) {
      __builtin_prefetch(values_[k]);
      __builtin_prefetch(reinterpret_cast<const char*>(values_[k]) + 64);
    }
    const size_t row_at = out.size();
    struct Copied {
      size_t at;
      size_t len;
    };
    std::array<Copied, kMaxQuickCells> strs;
    size_t copied = 0;
    LlmColumn* const columns = columns_.data();
    for (size_t c = 0; c < have; ++c) {
      const bool sep = c != 0;
      PyObject* v = values[c];
      LlmColumn& column = columns[c];
      PyTypeObject* type = Py_TYPE(v);
      if (type == &PyUnicode_Type) {
        char32_t* w = out.room_after(sep, ',', kShortStr);
        size_t len = kShortStr;
        if constexpr (sizeof(wchar_t) == sizeof(char32_t)) {
          const Py_ssize_t got = PyUnicode_AsWideChar(v, reinterpret_cast<wchar_t*>(w), kShortStr);
          if (got < 0) return undo(out, row_at);
          len = static_cast<size_t>(got);
        }
        if (len >= kShortStr) {
          const Py_ssize_t n = PyUnicode_GetLength(v);
          if (n < 0) return undo(out, row_at);
          len = static_cast<size_t>(n);
          w = out.room(sep + len) + sep;
          if (!PyUnicode_AsUCS4(v, reinterpret_cast<Py_UCS4*>(w), n, 0)) return undo(out, row_at);
        }
        if (len == 0) {
          out.done(w);
          out += text::kEmptyTextToken;
        } else {
          strs[copied++] = {static_cast<size_t>(w - out.at(0)), len};
          out.done(w + len);
        }
        if (column.kind != Kind::Str) column.kind = fold(column.kind, Kind::Str);
      } else if (type == &PyLong_Type) {
        // Ints beyond 64 bits take str(), which may fail: before it, the
        // strs before must have been looked at.
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) return undo(out, row_at);
        if (sep) out += ',';
        char digits[24];
        out.put(std::string_view(digits, static_cast<size_t>(text::write_i64(digits, x) - digits)));
        if (column.kind != Kind::Int) column.kind = fold(column.kind, Kind::Int);
      } else if (type == &PyFloat_Type) {
        put_float_cell(out, sep, column, PyFloat_AsDouble(v));
      } else if (v == Py_None) {
        put_null_cell(out, sep, column);
      } else if (type == &PyBool_Type) {
        put_bool_cell(out, sep, column, v == Py_True);
      } else {
        return undo(out, row_at);
      }
    }
    // The scan reads whole steps: room past the text for the last one.
    out.room(kScanStep);
    const char32_t* text = out.at(0);
    const size_t row_units = out.size() - row_at;
    if (row_units < 64) {
      // A short row is looked at whole, a step at a time; only the strs' units count.
      uint64_t in_strs = 0;
      for (size_t k = 0; k < copied; ++k)
        in_strs |= ((uint64_t{1} << strs[k].len) - 1) << (strs[k].at - row_at);
      uint64_t found = 0;
      for (size_t at = 0; at < row_units; at += kScanStep)
        found |= static_cast<uint64_t>(step_marks(text + row_at + at)) << at;
      if (found & in_strs) return undo(out, row_at);
      copied = 0;
    }
    for (size_t k = 0; k < copied; ++k) {
      const char32_t* w = text + strs[k].at;
      const size_t len = strs[k].len;
      if (len <= kScanStep ? scan_short(w, len) : scan_code_points(w, len)) return undo(out, row_at);
    }
    for (size_t c = have; c < columns_.size(); ++c) put_char_after(out, c != 0, text::kNullChar);
    return true;
  }

  // Any failure here is met again, in its turn, by write_seen.
  template <class S>
  bool undo(S& out, size_t row_at) {
    PyErr_Clear();
    out.done(out.at(row_at));
    // Undone rows cost twice: past one in sixteen, every row goes the careful way.
    if (++undone_ > 16 && undone_ * 16 > quick_tried_) quick_rows_ = false;
    return false;
  }

  // One ASCII unit after a comma when `sep` is set.
  template <class S>
  [[gnu::always_inline]] static void put_char_after(S& out, bool sep, char c) {
    auto* w = out.room_after(sep, ',', 1);
    *w = static_cast<typename S::Unit>(c);
    out.done(w + 1);
  }

  // The cells of a float, None and a bool, alike in every way a row is
  // written: the token after a comma when `sep` is set, and the column's kind.
  template <class S>
  [[gnu::always_inline]] static void put_float_cell(S& out, bool sep, LlmColumn& column, double x) {
    if constexpr (S::kWide) {
      if (sep) out += ',';
      write_float(out, x);
    } else {
      out.done(text::write_float(out.room_after(sep, ',', text::kFloatRoom), x));
    }
    if (column.kind != Kind::Float) column.kind = fold(column.kind, Kind::Float);
  }
  template <class S>
  [[gnu::always_inline]] static void put_null_cell(S& out, bool sep, LlmColumn& column) {
    put_char_after(out, sep, text::kNullChar);
    if (column.kind == Kind::Unset) column.kind = Kind::Null;
  }
  template <class S>
  [[gnu::always_inline]] static void put_bool_cell(S& out, bool sep, LlmColumn& column, bool b) {
    put_char_after(out, sep, b ? text::kTrueChar : text::kFalseChar);
    if (column.kind != Kind::Bool) column.kind = fold(column.kind, Kind::Bool);
  }

  // The record's cells from column `first` on, each looked up by name.
  template <class S>
  void write_record(S& out, PyObject* record, size_t first = 0) {
    for (size_t c = first; c < columns_.size(); ++c) {
      if (c) out += ',';
      ++host_code_runs;
      PyObject* found = PyDict_GetItemWithError(record, columns_[c].lookup.get());
      if (!found) {
        if (PyErr_Occurred()) throw py::PythonError{};
        out += text::kNullChar;
        continue;
      }
      Ref value = Ref::borrow(found);
      put(out, columns_[c], value.get());
    }
  }

  template <class S>
  static void put(S& out, LlmColumn& column, PyObject* value) {
    if (value == Py_None) {
      out += text::kNullChar;
      if (column.kind == Kind::Unset) column.kind = Kind::Null;
      return;
    }
    column.kind = fold(column.kind, write_value(out, value, 1));
  }

  PyObject* items_;
  Py_ssize_t n_;
  std::vector<SeenRecord> seen_;
  Values values_;  // borrowed, see SeenRecord
  // The columns' key objects where they are exact str, else null: the keys a
  // record in column order must hold (the columns hold them alive).
  std::vector<PyObject*> exact_keys_;
  std::vector<LlmColumn> columns_;
  std::unordered_map<std::string, size_t, text::KeyedTextHash, std::equal_to<>> index_;
  KeyColumns key_columns_;
  // Whether a placed row was written: each of its cells stands for a lookup,
  // after which every row reads the rest of its cells by lookup once a
  // value's host code ran, as rows read after lookups always did.
  bool looked_up_ = false;
  std::vector<Ref> held_;
  static constexpr size_t kMaxQuickCells = 16;
  bool quick_rows_ = true;
  size_t undone_ = 0;
  size_t quick_tried_ = 0;
  KnownStrs known_;
};

}  // namespace

bool value_needs_quoting(std::string_view text) { return text::llm_text_needs_quoting(text); }

namespace {

template <class Buffer>
void encode_into(PyObject* items, Buffer& text) {
  text.clear();
  Sink<Buffer> out(text);
  const Py_ssize_t n = PyList_Size(items);
  if (n == 0 || !PyDict_Check(PyList_GetItem(items, 0))) {
    out += "L|";
    for (Py_ssize_t i = 0; i < n && i < PyList_Size(items); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(items, i));
      out += '\n';
      write_value(out, item.get(), 1);
    }
  } else {
    RecordsWriter(items).write(out);
  }
  out.finish();
}

// Whether the str is better made from code points than decoded from UTF-8:
// true when the first records' exact str values average 1.5 UTF-8 bytes or
// more per code point. Their UTF-8 is asked for only to be measured; the
// choice never changes the text.
bool wide_pays(PyObject* items) {
  size_t units = 0;
  size_t bytes = 0;
  auto measure = [&](PyObject* v) {
    if (Py_TYPE(v) != &PyUnicode_Type) return;
    Py_ssize_t n = 0;
    if (!PyUnicode_AsUTF8AndSize(v, &n)) {
      PyErr_Clear();
      return;
    }
    bytes += static_cast<size_t>(n);
    units += static_cast<size_t>(PyUnicode_GetLength(v));
  };
  const Py_ssize_t n = std::min<Py_ssize_t>(PyList_Size(items), 4);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items, i);
    if (Py_TYPE(item) == &PyDict_Type) {
      Py_ssize_t pos = 0;
      PyObject *k = nullptr, *v = nullptr;
      while (PyDict_Next(item, &pos, &k, &v)) measure(v);
    } else {
      measure(item);
    }
  }
  return units > 0 && 2 * bytes >= 3 * units;
}

// A str from code points; wchar_t holds them where it has 32 bits.
Ref str_of_code_points(const CodePoints& units) {
  if constexpr (sizeof(wchar_t) == sizeof(char32_t)) {
    return py::check(PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(units.data()),
                                            static_cast<Py_ssize_t>(units.size())));
  } else {
    int order = std::endian::native == std::endian::little ? -1 : 1;
    return py::check(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(units.data()),
                                           static_cast<Py_ssize_t>(units.size() * sizeof(char32_t)), nullptr,
                                           &order));
  }
}

}  // namespace

void encode_llm_records(PyObject* items, std::string& text) { encode_into(items, text); }

std::string encode_llm_records(PyObject* items) {
  std::string out;
  encode_llm_records(items, out);
  return out;
}

Ref encode_llm_str(PyObject* items) {
  if (wide_pays(items)) {
    auto units = scratch::take<CodePoints>();
    encode_into(items, units);
    Ref text = str_of_code_points(units);
    scratch::give(std::move(units));
    return text;
  }
  auto bytes = scratch::take<Bytes>();
  encode_into(items, bytes);
  Ref text = py::new_str({bytes.data(), bytes.size()});
  scratch::give(std::move(bytes));
  return text;
}

}  // namespace keldo::columnar
