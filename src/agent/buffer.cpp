#include "agent/buffer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "text/kept.hpp"

namespace keldo::agent {

namespace {

// Below this a block comes cheaply from the allocator's own free lists.
constexpr size_t kSmallestKept = size_t{64} << 10;

struct Block {
  char* data = nullptr;
  size_t capacity = 0;
  uint64_t order = 0;  // of keeping
};

// A thread's pool, by the rule of text/kept.hpp: kept::kThreadBytes in all.
struct KeptBlocks {
  std::array<Block, 4> blocks{};
  size_t bytes = 0;
  uint64_t order = 0;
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
  KeptBlocks& pool = kept();
  Block* best = std::max_element(pool.blocks.begin(), pool.blocks.end(),
                                 [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
  if (best->data == nullptr || best->capacity < capacity) return nullptr;
  char* data = best->data;
  capacity = best->capacity;
  pool.bytes -= capacity;
  *best = {};
  return data;
}

}  // namespace

void KeptBlock::resize(size_t /*at*/, size_t size) {
  size_t capacity = size;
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

void KeptBlock::release(char* data, size_t capacity) noexcept {
  if (data == nullptr) return;
  if (capacity >= kSmallestKept && capacity <= kept::kThreadLargest) {
    KeptBlocks& pool = kept();
    // The least recently kept blocks make way for it until it has a place
    // within the budget.
    for (;;) {
      Block* place =
          std::find_if(pool.blocks.begin(), pool.blocks.end(), [](const Block& b) { return !b.data; });
      if (place != pool.blocks.end() && pool.bytes + capacity <= kept::kThreadBytes) {
        *place = {data, capacity, ++pool.order};
        pool.bytes += capacity;
        return;
      }
      Block* oldest =
          std::min_element(pool.blocks.begin(), pool.blocks.end(), [](const Block& a, const Block& b) {
            return (a.data ? a.order : UINT64_MAX) < (b.data ? b.order : UINT64_MAX);
          });
      if (!oldest->data) break;  // nothing kept: it is larger than the budget
      std::free(oldest->data);
      pool.bytes -= oldest->capacity;
      *oldest = {};
    }
  }
  std::free(data);
}

}  // namespace keldo::agent
