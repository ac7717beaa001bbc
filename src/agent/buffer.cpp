#include "agent/buffer.hpp"

#include <algorithm>
#include <array>
#include <new>

namespace keldo::agent {

namespace {

// Below this a block comes cheaply from the allocator's own free lists; above
// the largest, keeping it would hold too much memory for one thread.
constexpr size_t kSmallestKept = size_t{64} << 10;
constexpr size_t kLargestKept = size_t{64} << 20;

struct Block {
  char* data = nullptr;
  size_t capacity = 0;
};

// Per thread, so that no lock is needed where the interpreter lock is not
// held (the core library is used without an interpreter too).
struct KeptBlocks {
  std::array<Block, 4> blocks{};
  ~KeptBlocks() {
    for (Block& b : blocks) std::free(b.data);
  }
};

KeptBlocks& kept() {
  thread_local KeptBlocks pool;
  return pool;
}

// The largest kept block if it has at least `capacity` bytes (then its size
// in `capacity`), else null: a buffer asks for little at first and then
// grows, so the first request says little about what it will need.
char* take_kept(size_t& capacity) {
  auto& blocks = kept().blocks;
  Block* best = std::max_element(blocks.begin(), blocks.end(),
                                 [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
  if (best->data == nullptr || best->capacity < capacity) return nullptr;
  char* data = best->data;
  capacity = best->capacity;
  *best = {};
  return data;
}

}  // namespace

void Buffer::grow(size_t n) {
  size_t capacity = capacity_ < 256 ? 256 : capacity_ * 2;
  while (capacity - size_ < n) capacity *= 2;
  if (data_ == nullptr) {
    if (char* block = take_kept(capacity)) {
      data_ = block;
      capacity_ = capacity;
      return;
    }
  }
  void* p = std::realloc(data_, capacity);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

void Buffer::release(char* data, size_t capacity) noexcept {
  if (data == nullptr) return;
  if (capacity >= kSmallestKept && capacity <= kLargestKept) {
    auto& blocks = kept().blocks;
    // An empty place, else the smallest kept block if this one is larger.
    Block* place = std::min_element(blocks.begin(), blocks.end(),
                                    [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
    if (place->capacity < capacity) {
      std::free(place->data);
      *place = {data, capacity};
      return;
    }
  }
  std::free(data);
}

}  // namespace keldo::agent
