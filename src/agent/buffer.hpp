// A growable byte buffer for the row and payload writers of both agent
// implementations: callers make room for what they are about to write, then
// copy through a raw pointer. It grows with realloc, which moves the pages of
// a large buffer instead of copying them. Large blocks outlive their buffer
// in a small per-thread pool, by the rule of text/kept.hpp: a payload of a
// megabyte would otherwise fault in fresh pages at every call, which costs
// more than writing it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace keldo::agent {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      release(data_, capacity_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  ~Buffer() { release(data_, capacity_); }

  // Room for at least n more bytes; returns where they go.
  char* room(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void advance(size_t n) { size_ += n; }
  // Forgets what was written and keeps the room.
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (capacity_ < n) grow(n - size_);
  }

  void push(char c) {
    *room(1) = c;
    ++size_;
  }
  void append(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  // Fills [at, at + s.size()) of what was written.
  void overwrite(size_t at, std::string_view s) { std::memcpy(data_ + at, s.data(), s.size()); }

  size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  // Frees a block, or keeps it for a later buffer of this thread.
  static void release(char* data, size_t capacity) noexcept;
  // Out of line: the writers inline room() at every field.
  void grow(size_t n);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace keldo::agent
