// The LLM writer's output: the column kinds and their letters, the count of
// calls that may run host code, the text's units (UTF-8 bytes or code points),
// the str objects already written and the sink the tokens go to.
// Included by llm_writer.cpp alone, whose one unit of translation keeps the
// writer's hot paths inlined across these parts.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "columnar/host/llm_writer.hpp"
#include "columnar/scratch.hpp"
#include "py/host.hpp"
#include "text/llm_quoting.hpp"
#include "text/out_buffer.hpp"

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
// The table of objects is cleared for each writer, the entries are not:
// an entry is read only where its object's slot names the value, so a writer
// of one short record clears 1 KiB rather than the whole table.
struct KnownStr {
  const char* text;
  size_t size;
  uint64_t runs;
  bool quoted;
  bool short_plain;  // 1 to 16 bytes without quotes
};
struct KnownStrs {
  static constexpr unsigned kBits = 7;
  std::array<PyObject*, size_t{1} << kBits> strs{};
  std::array<KnownStr, size_t{1} << kBits> entries;  // set where strs is
  static size_t slot_of(PyObject* v) {
    const auto at = reinterpret_cast<uintptr_t>(v);
    return static_cast<size_t>((at >> 4) * 0x9E3779B97F4A7C15u >> (64 - kBits));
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

}  // namespace

}  // namespace keldo::columnar
