// What the three readers share to keep a small input's fixed cost small: the
// strs of column names kept from call to call (which the stream encoder's
// names come from too), and a memory resource that serves a call's first
// small vectors from the stack.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <string_view>

#include "py/ref.hpp"

namespace keldo::columnar {

// A str of a column name. Names come back call after call, and a str made
// once is then handed out again with its hash already computed, as long as
// no other name has taken its place in the table; a name that is not valid
// UTF-8 fails as new_str does.
py::Ref key_str(std::string_view name);
// The same as a new reference, or null with the host's UnicodeDecodeError
// set, as py::str_or_null gives.
PyObject* key_str_or_null(std::string_view name) noexcept;

// Blocks from a buffer of the caller's (a stack array) until it is used up,
// then from the heap. Blocks given back to the buffer are not reused: it
// holds only what a small input's vectors take before they grow past it.
class StackFirst final : public std::pmr::memory_resource {
 public:
  StackFirst(std::byte* buffer, size_t size) : begin_(buffer), next_(buffer), end_(buffer + size) {}

 private:
  void* do_allocate(size_t bytes, size_t align) override {
    const auto at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(uintptr_t{align} - 1);
    if (at + bytes <= reinterpret_cast<uintptr_t>(end_)) {
      next_ = reinterpret_cast<std::byte*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return ::operator new(bytes, std::align_val_t{align});
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    const auto* b = static_cast<std::byte*>(p);
    if (b >= begin_ && b < end_) return;
    ::operator delete(p, bytes, std::align_val_t{align});
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::byte* begin_;
  std::byte* next_;
  std::byte* end_;
};

// A StackFirst with its buffer.
template <size_t Size>
struct StackArena {
  alignas(std::max_align_t) std::byte buffer[Size];
  StackFirst resource{buffer, Size};
};

}  // namespace keldo::columnar
