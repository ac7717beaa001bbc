#include "columnar/scratch.hpp"

namespace keldo::columnar::scratch {

namespace {

constexpr size_t kKept = 16;
constexpr size_t kLargestBytes = size_t{64} << 20;

template <class Buffer>
std::vector<Buffer>& kept() {
  static std::vector<Buffer> buffers;
  return buffers;
}

template <class Buffer>
Buffer take(size_t capacity) {
  auto& pool = kept<Buffer>();
  Buffer b;
  if (!pool.empty()) {
    b = std::move(pool.back());
    pool.pop_back();
    b.clear();
  }
  b.reserve(capacity);
  return b;
}

template <class Buffer>
void keep(Buffer&& b) {
  auto& pool = kept<Buffer>();
  if (pool.size() < kKept && b.capacity() * sizeof(typename Buffer::value_type) <= kLargestBytes &&
      b.capacity() > 0)
    pool.push_back(std::move(b));
}

}  // namespace

std::vector<Cell> cells(size_t capacity) { return take<std::vector<Cell>>(capacity); }
std::string bytes(size_t capacity) { return take<std::string>(capacity); }
void give(std::vector<Cell>&& v) { keep(std::move(v)); }
void give(std::string&& s) { keep(std::move(s)); }
void give(ColumnStore&& store) {
  for (auto& column : store.columns) give(std::move(column));
  store.columns.clear();
}

}  // namespace keldo::columnar::scratch
