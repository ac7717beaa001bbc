// The output buffer of the row and payload writers of both agent
// implementations (text/out_buffer.hpp) over a block it owns. The block
// grows with realloc, which moves the pages of a large block instead of
// copying them. Large blocks outlive their buffer in a small per-thread
// pool, by the rule of text/kept.hpp: a payload of a megabyte would
// otherwise fault in fresh pages at every call, which costs more than
// writing it.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "text/out_buffer.hpp"

namespace keldo::agent {

class KeptBlock {
 public:
  using Unit = char;
  static constexpr bool kRoomIsCapacity = true;

  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  KeptBlock(KeptBlock&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
  KeptBlock& operator=(KeptBlock&& o) noexcept {
    if (this != &o) {
      release(data_, capacity_);
      data_ = std::exchange(o.data_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  ~KeptBlock() { release(data_, capacity_); }

  char* data() const { return data_; }
  size_t size() const { return capacity_; }
  size_t capacity() const { return capacity_; }
  // At least `size` bytes, the first `at` kept.
  void resize(size_t at, size_t size);
  // The buffer keeps its own size: the block stays whole.
  void cut(size_t /*size*/) {}

 private:
  // Frees a block, or keeps it for a later buffer of this thread.
  static void release(char* data, size_t capacity) noexcept;

  char* data_ = nullptr;
  size_t capacity_ = 0;
};

class Buffer : public text::OutBuffer<KeptBlock, text::Doubling<256>> {
 public:
  Buffer() : OutBuffer(KeptBlock{}) {}
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  // The names the row writers use.
  void push(char c) { put(c); }
  void append(std::string_view s) { put(s); }
};

}  // namespace keldo::agent
